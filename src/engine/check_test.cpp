// Finding the pairs a program cannot complete, without running it.
#include "engine/check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/match.h"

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

// The walk by its definition: every byte of a buffer in turn, partners by
// the scan, and each definition body walked as a buffer of its own.
void ScanWalk(const TCodeView& code, std::string& out) {
    for (int64_t p = 0; p < code.length; ++p) {
        const uint8_t c = code.At(p);
        if (ScanOf(c) == nullptr) continue;
        const int64_t e = ScanPartner(code, p);
        if (e < 0) {
            if (!out.empty()) out += ' ';
            out += std::to_string(code.offset + p) + ":" + static_cast<char>(c);
            continue;
        }
        if (c == '{' && e > p + 2) ScanWalk({code.root, code.offset + p + 2, e - p - 2}, out);
        if (c == '"' || c == '{') p = e;
    }
}

// Random programs of paired characters, names and text, against that
// definition: every window, skip and partner the table-driven walk takes.
// The last rounds are long runs of brackets with a rare brace or quote, so
// whole words of marks pass at once and the walk enters and leaves windows
// between them.
TEST(CheckTest, AgreesWithTheScanningWalk) {
    std::mt19937 random(5);
    const std::string alphabet = "[](){}\"ai";
    const std::string brackets = "[]()ai";
    for (int round = 0; round < 3500; ++round) {
        std::string code;
        const bool sparse = round >= 3000;
        const size_t length = random() % (round < 2000 ? 24 : sparse ? 3000 : 300);
        for (size_t i = 0; i < length; ++i) {
            if (!sparse) {
                code.push_back(alphabet[random() % alphabet.size()]);
            } else if (random() % 100 == 0) {
                code.push_back("{}\""[random() % 3]);
            } else {
                code.push_back(brackets[random() % brackets.size()]);
            }
        }
        const TCodeBuffer program(code);
        std::string expected;
        ScanWalk({&program, 0, program.Length()}, expected);
        ASSERT_EQ(Unmatched(code), expected) << code;
    }
}

TEST(CheckTest, DeepNestingDoesNotRecurse) {
    std::string code;
    for (int i = 0; i < 200'000; ++i) code += "{a";
    code += "[";
    for (int i = 0; i < 200'000; ++i) code += "}";
    EXPECT_EQ(Unmatched(code), std::to_string(400'000) + ":[");

    // Brackets a million deep, and one closing bracket too many.
    const std::string brackets = std::string(1'000'000, '[') + std::string(1'000'001, ']');
    EXPECT_EQ(Unmatched(brackets), std::to_string(2'000'000) + ":]");
}

}  // namespace
}  // namespace duostack
