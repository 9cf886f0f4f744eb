// Finding the pairs a program cannot complete, without running it.
#include "engine/check.h"

#include <gtest/gtest.h>

#include <string>

namespace duostack {
namespace {

// Each unmatched character as "position:character".
std::string Unmatched(std::string_view code) {
    const TCodeBuffer program(code);
    std::string out;
    for (const TUnmatched& u : FindUnmatched(program)) {
        if (!out.empty()) out += ' ';
        out += std::to_string(u.position) + ":" + static_cast<char>(u.character);
    }
    return out;
}

TEST(CheckTest, BracketsByTheirPartners) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},          {"&iii[:d]", ""}, {"&[", "1:["}, {"]", "0:]"},
        {"(()", "0:("},    {"[(])", ""},  // kinds pair independently, as the jumps search
        {")(", "0:) 1:("}, {"}", "0:}"},
    };
    for (const auto& [code, want] : cases) EXPECT_EQ(Unmatched(code), want) << code;
}

TEST(CheckTest, QuotesPairInOrderAndHoldText) {
    const std::pair<std::string, std::string> cases[] = {
        {"\"hi\"", ""},
        {"\"a\"b\"", "4:\""},
        {"\"", "0:\""},
        // Brackets in text are never code.
        {"\"Smile :)\"", ""},
        {"\"[\"", ""},
        // ...but bracket searches still count them: the "(" pairs with the
        // ")" in the text, and the last ")" is left over.
        {"(\")\")", "4:)"},
    };
    for (const auto& [code, want] : cases) EXPECT_EQ(Unmatched(code), want) << code;
}

TEST(CheckTest, DefinitionBodiesAreBuffersOfTheirOwn) {
    const std::pair<std::string, std::string> cases[] = {
        {"{a[:d]}&iia", ""},
        {"{a[}", "2:["},
        {"{a", "0:{"},
        {"{", "0:{"},
        {"{}", ""},  // the name is "}", which closes the definition
        // The body's quote has its partner only outside the body; the quotes
        // after the definition pair among themselves.
        {"{a\"x}\"hello\"", "2:\""},
        // A partner outside the body is none, as when the macro runs; the
        // main program's "[" still pairs with the "]" inside the body.
        {"[{a]}]", "3:] 5:]"},
        // Nested definitions, down to the innermost body.
        {"{b{ai}a}", ""},
        {"{b{c{a(}}}", "6:("},
        // The name is not code: "{[" defines "[".
        {"{[i}", ""},
    };
    for (const auto& [code, want] : cases) EXPECT_EQ(Unmatched(code), want) << code;
}

TEST(CheckTest, DeepNestingDoesNotRecurse) {
    std::string code;
    for (int i = 0; i < 200'000; ++i) code += "{a";
    code += "[";
    for (int i = 0; i < 200'000; ++i) code += "}";
    EXPECT_EQ(Unmatched(code), std::to_string(400'000) + ":[");
}

}  // namespace
}  // namespace duostack
