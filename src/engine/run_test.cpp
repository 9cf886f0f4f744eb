// The run loop, the instruction step and macro invocation.
#include "engine/run.h"

#include <gtest/gtest.h>

#include "support/engine_harness.h"

namespace duostack {
namespace {

using testing::RunProgram;

struct TProgramCase {
    std::string code;
    std::string out;
};

void ExpectOutputs(const std::vector<TProgramCase>& cases) {
    for (const auto& c : cases) {
        const auto o = RunProgram(c.code);
        EXPECT_EQ(o.result.stop, TStop::End) << c.code;
        EXPECT_EQ(o.out, c.out) << c.code;
    }
}

TEST(RunLoopTest, WorkedExamples) {
    ExpectOutputs({
        {"\"Hi\"&iii[:d]", "Hi321"},
        {"&iii[:d]", "321"},
        {"&[:d]", ""},
        {"&(i)", ""},
        {"&?i:", "0"},
        {"&i?i:", "2"},
        {"{a?}&ai:", "0"},
        {"{ai}&_a:", "0"},
        {"{ai}&a:", "1"},
        {"{ai:}&aa", "12"},
        {"&i;", "\x01"},
    });
}

TEST(RunLoopTest, CharactersWithoutACommandDoNothing) {
    const auto o = RunProgram("&ab 1\xff\x80Z:");
    EXPECT_EQ(o.out, "0");
    EXPECT_EQ(o.stack0, (std::vector<Cell>{0}));
}

TEST(RunLoopTest, SkipFlag) {
    ExpectOutputs({
        // "?" then "?": the second is skipped, so the "i" runs.
        {"&??i:", "1"},
        // A skipped "[" makes no test: the body runs once on a top of 0.
        {"&?[\"x\"]:", "x0"},
        // A skip set last in a macro skips the caller's next instruction.
        {"{a?}&ai:", "0"},
        // ...and passes up through a macro that ends right there.
        {"{a?}{ba}&bi:", "0"},
        // A skip left at the end of the main program does nothing.
        {"&:?", "0"},
        // A skipped "_" leaves the raw flag as it was.
        {"{ai}&?_a:", "1"},
    });
}

TEST(RunLoopTest, RawFlag) {
    ExpectOutputs({
        {"{ai}&__a:", "0"},
        // "_" at the end of a body does not reach the caller.
        {"{ai}{b_}&ba:", "1"},
        // A macro defined for "_" runs, and leaves the raw flag set.
        {"{_i}{ai}&_a:", "1"},
        // A backward jump landing on "_" re-runs the bracket raw, so the
        // macro defined for "[" does not run in its place.
        {"{[\"M\"}&ii_[:d]", "21"},
        {"{[\"M\"}&ii [:d]", "M2M1"},
    });
}

TEST(MacroTest, NestingAndDefinitions) {
    ExpectOutputs({
        // "b" defines "a", then runs it.
        {"{b{ai}a}&b:", "1"},
        // A macro in place of a command.
        {"{:\"colon\"}&:", "colon"},
        // Recursion that ends by itself: counts 5 down.
        {"{a:d?a}&iiiiia", "54321"},
        // Definitions made inside a body stay after it returns.
        {"{b{c\"C\"}}bc", "C"},
        // An empty body removes a macro.
        {"{ai}{a}&a:", "0"},
        // "{}" names "}" and finds its partner at once.
        {"{}&i:", "1"},
        // "{{i}}" defines "{" as "i}".
        {"{{i}}\"x\"", "x"},
    });
}

TEST(MacroTest, RedefinitionWhileRunning) {
    ExpectOutputs({
        // The step that redefined "a" belongs to its old text; the next step
        // comes from the new one at the following position.
        {"{b{a_c}}{c\"C\"}{abxx}a", "C"},
        // "a" replaces itself by an empty body: it ends, the "i" never runs.
        {"{a{a}i}&a:", "0"},
        // "b" gives "a" a new text while "a" runs; "a" goes on in it at its
        // next position: "i" then ":".
        {"{b{a&i:}}{ab\"old\"}&a", "1"},
    });
    const auto o = RunProgram("{a{a}i}a");
    EXPECT_FALSE(o.machine->Macros().IsDefined('a'));
}

TEST(MacroTest, DeepNestingUsesNoNativeStack) {
    // "a" and "b" call each other while the top counts down from 224² =
    // 50176: about 100,000 levels deep, then all the way back.
    const auto o = RunProgram("{ad?b}{ba\"<\"}&iiiiiii,,,,,qa\"|\":");
    EXPECT_EQ(o.result.stop, TStop::End);
    EXPECT_EQ(o.out, std::string(50175, '<') + "|0");
}

TEST(StopTest, MissingPartnersStopWithTheSearchedCode) {
    const struct {
        std::string code;
        char16_t sought;
        std::string dumped;
    } cases[] = {
        {"&[", u']', "&["},
        {"&i]", u'[', "&i]"},
        {"&i(", u')', "&i("},
        {"&)", u'(', "&)"},
        {"\"abc", u'"', "\"abc"},
        {"{ab", u'}', "{ab"},
        {"{", u'}', "{"},
        // Inside a macro, only the body is searched and dumped.
        {"{a&[}a", u']', "&["},
    };
    for (const auto& c : cases) {
        const auto o = RunProgram(c.code);
        EXPECT_EQ(o.result.stop, TStop::MissingPartner) << c.code;
        EXPECT_EQ(o.result.sought, c.sought) << c.code;
        EXPECT_EQ(o.result.where.ToText(), BytesToText(c.dumped)) << c.code;
        EXPECT_EQ(StopMessage(o.result), u"ERROR: could not find matching " + Text(1, c.sought));
    }
}

TEST(StopTest, UntakenJumpsNeedNoPartner) {
    ExpectOutputs({{"&i[:", "1"}, {"&]:", "0"}, {"&(:", "0"}, {"&i):", "1"}});
}

TEST(StopTest, NestingLimitIsAnErrorStop) {
    TRunOptions options;
    options.maxDepth = 1000;
    const auto o = RunProgram("\"x\"{aa}a", {}, options);
    EXPECT_EQ(o.result.stop, TStop::NestingTooDeep);
    EXPECT_EQ(o.result.where.ToText(), u"a");
    EXPECT_EQ(o.out, "x");
}

TEST(StopTest, StepLimitIsAnErrorStop) {
    TRunOptions options;
    options.maxSteps = 50;
    const auto o = RunProgram("&i[]", {}, options);
    EXPECT_EQ(o.result.stop, TStop::StepLimit);
    EXPECT_EQ(o.result.steps, 50u);
    EXPECT_EQ(StopMessage(o.result), u"ERROR: step limit reached");
    // A program that needs exactly the budget finishes.
    options.maxSteps = 3;
    EXPECT_EQ(RunProgram("&i:", {}, options).result.stop, TStop::End);
}

TEST(StopTest, InputEndIsAStreamStopAfterEarlierOutput) {
    const auto o = RunProgram("\"ab\"'");
    EXPECT_EQ(o.result.stop, TStop::InputEnded);
    EXPECT_EQ(o.out, "ab");
}

// An input line the console refuses to keep is the out-of-memory stop, not
// the end of input, and the output written before it is kept.
TEST(StopTest, OverlongInputLineIsOutOfMemory) {
    const struct {
        std::string input;
        TStop stop;
        std::string out;
    } cases[] = {
        {"1234\n", TStop::End, "a210"},
        {"12345\n", TStop::OutOfMemory, "a"},
        {"123", TStop::InputEnded, "a"},
    };
    for (const auto& c : cases) {
        TMachine machine;
        TStringSource source(c.input);
        TStringSink sink;
        TConsole console(source, sink, TConsoleOptions{.maxLineLength = 4});
        const TRunResult result =
            RunCode(machine, console, std::make_shared<TCodeBuffer>("\"a\"':"));
        console.Flush();
        EXPECT_EQ(result.stop, c.stop) << c.input;
        EXPECT_EQ(sink.Bytes(), c.out) << c.input;
    }
}

}  // namespace
}  // namespace duostack
