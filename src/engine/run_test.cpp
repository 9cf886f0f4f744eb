// The run loop, the instruction step and macro invocation.
#include "engine/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/engine_harness.h"

namespace duostack {
namespace {

using testing::RunProgram;

// Test code built from pieces in one go: GCC 12 at -O3 warns falsely
// (-Wrestrict) on a literal added to a temporary string.
std::string Cat(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (const std::string_view piece : pieces) text += piece;
    return text;
}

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

// The resumable API: a run driven slice by slice, fed input while it waits,
// paused by breakpoints. Each test runs on both loops, which must agree.

// A run the test drives itself, on its own machine and console. Input comes
// all up front, or through a feed the test supplies while the run waits.
class TDrivenRun {
public:
    TDrivenRun(std::string_view code, bool compiled, std::optional<std::string> input = {},
               TRunOptions options = {})
        : _source(input ? std::unique_ptr<TByteSource>(std::make_unique<TStringSource>(*input))
                        : std::make_unique<TFeedSource>()),
          _console(*_source, _sink),
          _run(_machine, _console, std::make_shared<TCodeBuffer>(code), WithLoop(options, compiled)) {}

    // A run with exactly these options.
    TDrivenRun(std::string_view code, const TRunOptions& options, std::optional<std::string> input)
        : _source(input ? std::unique_ptr<TByteSource>(std::make_unique<TStringSource>(*input))
                        : std::make_unique<TFeedSource>()),
          _console(*_source, _sink),
          _run(_machine, _console, std::make_shared<TCodeBuffer>(code), options) {}

    TRun& Run() { return _run; }
    const TMachine& Machine() const { return _machine; }
    TFeedSource& Feed() { return dynamic_cast<TFeedSource&>(*_source); }
    TConsole& Console() { return _console; }
    std::string Out() {
        _console.Flush();
        return _sink.Bytes();
    }
    std::vector<Cell> Stack0() const { return testing::CellsOf(_machine.Stack0()); }
    std::vector<Cell> Stack1() const { return testing::CellsOf(_machine.Stack1()); }

private:
    // The compiled loop runs every step it can, even of code that runs once.
    static TRunOptions WithLoop(TRunOptions options, bool compiled) {
        options.compiled = compiled;
        options.coldFrom = kNever;
        return options;
    }

    TMachine _machine;
    std::unique_ptr<TByteSource> _source;
    TStringSink _sink;
    TConsole _console;
    TRun _run;
};

// What a finished or paused run shows, for comparing two runs.
struct TSeen {
    TRunStatus status;
    TStop stop;
    uint64_t steps;
    int64_t position;
    TMacroId macro;
    std::string out;
    std::vector<Cell> stack0, stack1;

    bool operator==(const TSeen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TSeen& s) {
    os << "status " << static_cast<int>(s.status) << " stop " << static_cast<int>(s.stop)
       << " steps " << s.steps << " position " << s.position << " macro " << s.macro << " out \""
       << s.out << "\" stack0";
    for (const Cell c : s.stack0) os << ' ' << c;
    os << " stack1";
    for (const Cell c : s.stack1) os << ' ' << c;
    return os;
}

TSeen Seen(TDrivenRun& d) {
    const TRun& run = d.Run();
    return TSeen{run.Status(), run.Result().stop, run.Steps(),       run.Position(),
                 run.Macro(),  d.Out(),           d.Stack0(),        d.Stack1()};
}

TSeen InOneGo(std::string_view code, bool compiled, const std::string& input = {},
              TRunOptions options = {}) {
    TDrivenRun d(code, compiled, input, options);
    d.Run().Resume();
    return Seen(d);
}

constexpr bool kBothLoops[] = {true, false};

TEST(ResumeTest, BudgetsAtTheEdges) {
    for (const bool compiled : kBothLoops) {
        SCOPED_TRACE(compiled ? "compiled" : "reference");
        const TSeen whole = InOneGo("&iii[:d]", compiled);
        ASSERT_EQ(whole.status, TRunStatus::Ended);
        ASSERT_EQ(whole.out, "321");

        // No budget runs no step and changes nothing, as often as asked.
        TDrivenRun d("&iii[:d]", compiled, "");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(d.Run().Resume(0), TRunStatus::BudgetSpent);
            EXPECT_EQ(d.Run().Steps(), 0u);
            EXPECT_EQ(d.Run().Position(), 0);
            EXPECT_TRUE(d.Stack0().empty());
        }
        // Budgets so large that the step count plus them overflows mean no
        // limit at all.
        EXPECT_EQ(d.Run().Resume(5), TRunStatus::BudgetSpent);
        EXPECT_EQ(d.Run().Steps(), 5u);
        EXPECT_EQ(d.Run().Resume(kNoBudget - 2), TRunStatus::Ended);
        EXPECT_EQ(Seen(d), whole);

        TDrivenRun e("&iii[:d]", compiled, "");
        EXPECT_EQ(e.Run().Resume(UINT64_MAX), TRunStatus::Ended);
        EXPECT_EQ(Seen(e), whole);

        // An empty program ends even on no budget.
        TDrivenRun empty("", compiled, "");
        EXPECT_EQ(empty.Run().Resume(0), TRunStatus::Ended);
        EXPECT_EQ(empty.Run().Steps(), 0u);
    }
}

TEST(ResumeTest, FinishedRunAnswersTheSameAndChangesNothing) {
    const struct {
        std::string code;
        std::string input;
        TStop stop;
    } cases[] = {
        {"&ii:", "", TStop::End},
        {"&i&ii/:&&i/:", "", TStop::DivisionByZero},
        {"&i[:]", "", TStop::StepLimit},
        {"'':", "7\n", TStop::InputEnded},
        {"{a&[}\"x\"a", "", TStop::MissingPartner},
    };
    TRunOptions options;
    options.maxSteps = 40;
    for (const bool compiled : kBothLoops) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.code + (compiled ? " compiled" : " reference"));
            TDrivenRun d(c.code, compiled, c.input, options);
            const TRunStatus status = d.Run().Resume();
            EXPECT_EQ(status, c.stop == TStop::End ? TRunStatus::Ended : TRunStatus::Stopped);
            EXPECT_EQ(d.Run().Result().stop, c.stop);
            const TSeen first = Seen(d);
            const TRunResult result = d.Run().Result();
            for (const uint64_t budget : {uint64_t{0}, uint64_t{1}, kNoBudget}) {
                EXPECT_EQ(d.Run().Resume(budget), status);
                EXPECT_EQ(Seen(d), first);
                EXPECT_EQ(d.Run().Result().position, result.position);
                EXPECT_EQ(d.Run().Result().steps, result.steps);
                EXPECT_EQ(d.Run().Result().sought, result.sought);
            }
        }
    }
}

// Programs that cross every seam a slice can end at: folded runs, loops,
// skips and the raw flag at a macro's end, redefinitions, input.
const struct TSlicedCase {
    std::string code;
    std::string input;
} kSlicedCases[] = {
    {"&iiiiiii,,,:....:<<<:ddd:", ""},
    {"&iiii[:d]&(i:)", ""},
    {"{a?}&ai:{b!}&ibi:", ""},
    {"{ai}&__a_a:{c_}&ca:", ""},
    {"{b{a&i:}}{ab\"old\"}&a{a{a}i}a", ""},
    {"{ad?b}{ba\"<\"}&iiiiia\"|\":", ""},
    {"&iii[t$sd]|n:x:x:x:", ""},
    {"&iii&&ii/:\"never\"", ""},
    {"{r'}&r:`:r:", "12\n\xc3\xa9\n$1F\n"},
};

// Code runs in single steps the first time the run enters its block, and
// from the slots after: where the run changes from one to the other (a
// loop's second round, a macro's second call, a return into a block that
// ran cold, a skip or the raw flag across a block's edge, a definition, a
// wait for input) nothing may show, in one go or sliced at any step.
TEST(ColdCodeTest, RunsAsTheReference) {
    const std::string pad(62, 'i');
    const TSlicedCase cases[] = {
        {"&iii[:d]", ""},
        {Cat({"&iii[", std::string(70, 'i'), std::string(70, 'd'), ":d]"}), ""},
        {"{m&i:}mmmm", ""},
        {Cat({"{m:d}&", std::string(40, 'i'), "m", pad, "mm", pad, "m"}), ""},
        {Cat({"{mi}&", pad, "m", std::string(100, 'i'), "m:"}), ""},
        {Cat({"&iii[&", std::string(57, 'i'), "!i:xd]"}), ""},
        {"&" + pad + "!i:&?i:", ""},
        {"&" + pad + "_:" + pad + "_i_:", ""},
        {Cat({"&ii[d&[", std::string(200, ':'), "]x\"x\"]:"}), ""},
        {"&iii[d\"" + pad + "\":]", ""},
        {"{b{a&i:}}{ab\"old\"}&a{a{a}i}a", ""},
        {"{r'}&r:`:r:" + pad + "r:", "12\n\xc3\xa9\n$1F\n9\n"},
        {Cat({"&iii[{ad:}a", pad, std::string(62, 'd'), "]"}), ""},
        {"&" + pad + "&/", ""},
        {"&" + pad + "x&[", ""},
    };
    // A mistake above must not run away.
    const uint64_t maxSteps = 100'000;
    TRunOptions reference;
    reference.compiled = false;
    reference.maxSteps = maxSteps;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        TDrivenRun expected(c.code, reference, c.input);
        expected.Run().Resume();
        const TSeen want = Seen(expected);
        ASSERT_NE(want.stop, TStop::StepLimit);
        for (const bool atOnce : {false, true}) {
            TRunOptions options;
            options.coldFrom = atOnce ? kNever : 0;
            options.maxSteps = maxSteps;
            if (testing::NoJitPass()) options.native = false;
            for (const uint64_t budget : {kNoBudget, uint64_t{1}, uint64_t{3}, uint64_t{64}}) {
                SCOPED_TRACE("at once " + std::to_string(atOnce) + ", budget " +
                             std::to_string(budget));
                // In lockstep with the reference, compared at every pause.
                TDrivenRun d(c.code, options, c.input);
                TDrivenRun r(c.code, reference, c.input);
                TRunStatus status;
                do {
                    status = d.Run().Resume(budget);
                    ASSERT_EQ(r.Run().Resume(budget), status);
                    ASSERT_EQ(Seen(d), Seen(r));
                } while (status == TRunStatus::BudgetSpent);
                EXPECT_EQ(Seen(d), want);
            }
        }
    }
}

// Input asked for in code that runs cold: the run waits with the step not
// taken, and goes on from there when the line comes.
TEST(ColdCodeTest, WaitsForInput) {
    const std::string code = Cat({"&", std::string(70, 'i'), "':'", std::string(70, 'd'), ":"});
    std::vector<TSeen> seen[2];
    for (const bool cold : {false, true}) {
        TRunOptions options;
        options.compiled = cold;
        options.coldFrom = 0;
        TDrivenRun d(code, options, std::nullopt);
        for (const char* line : {"12\n", "7\n"}) {
            EXPECT_EQ(d.Run().Resume(), TRunStatus::WaitingForInput);
            seen[cold].push_back(Seen(d));
            d.Feed().Supply(line);
        }
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Ended);
        seen[cold].push_back(Seen(d));
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[1][0].steps, 71u);
}

// Macros defined by an earlier program live in its buffer: a cold run that
// calls one goes into code of another form and back.
TEST(ColdCodeTest, CallsIntoAnEarlierProgram) {
    std::string outs[2];
    for (const bool compiled : {false, true}) {
        TMachine machine;
        TStringSource source;
        TStringSink sink;
        TConsole console(source, sink);
        TRunOptions options;
        options.compiled = compiled;
        RunCode(machine, console, std::make_shared<TCodeBuffer>("{m&iii[:d]}{n\"n\"}"), options);
        const TRunResult result = RunCode(
            machine, console, std::make_shared<TCodeBuffer>(Cat({"m", std::string(70, 'n'), "mm"})),
            options);
        EXPECT_EQ(result.stop, TStop::End);
        console.Flush();
        outs[compiled ? 1 : 0] = sink.Bytes();
    }
    EXPECT_EQ(outs[1], outs[0]);
    EXPECT_EQ(outs[0], Cat({"321", std::string(70, 'n'), "321321"}));
}

// Cold code is stepped without looking for breakpoints, so a run that has
// any must not run it so: breakpoints set in pauses of a run that has been
// running cold, ahead of where it stands, pause it as the reference loop
// does.
TEST(ColdCodeTest, PausesAtBreakpoints) {
    const std::string code = Cat({"&", std::string(100, 'i'), ":", std::string(100, 'i'), ":"});
    std::vector<TSeen> seen[2];
    for (const bool compiled : {false, true}) {
        TRunOptions options;
        options.compiled = compiled;
        options.coldFrom = 0;
        TDrivenRun d(code, options, "");
        EXPECT_EQ(d.Run().Resume(50), TRunStatus::BudgetSpent);
        seen[compiled].push_back(Seen(d));
        ASSERT_TRUE(d.Run().SetBreakpoint(101, true));
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Breakpoint);
        EXPECT_EQ(d.Run().Position(), 101);
        seen[compiled].push_back(Seen(d));
        ASSERT_TRUE(d.Run().SetBreakpoint(202, true));
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Breakpoint);
        EXPECT_EQ(d.Run().Position(), 202);
        seen[compiled].push_back(Seen(d));
        ASSERT_TRUE(d.Run().SetBreakpoint(101, false));
        ASSERT_TRUE(d.Run().SetBreakpoint(202, false));
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Ended);
        seen[compiled].push_back(Seen(d));
    }
    EXPECT_EQ(seen[1], seen[0]);
}

TEST(ResumeTest, SingleStepsMatchOneGo) {
    for (const auto& c : kSlicedCases) {
        const TSeen reference = InOneGo(c.code, false, c.input);
        for (const bool compiled : kBothLoops) {
            SCOPED_TRACE(c.code + (compiled ? " compiled" : " reference"));
            EXPECT_EQ(InOneGo(c.code, compiled, c.input), reference);
            // Budgets of 1, and of 1, 2, 3, ... which end at every offset of
            // a folded run.
            for (const bool growing : {false, true}) {
                TDrivenRun d(c.code, compiled, c.input);
                TRunStatus status;
                uint64_t budget = 1;
                do {
                    const uint64_t before = d.Run().Steps();
                    status = d.Run().Resume(budget);
                    if (status == TRunStatus::BudgetSpent) {
                        ASSERT_EQ(d.Run().Steps(), before + budget);
                    }
                    if (growing) ++budget;
                } while (status == TRunStatus::BudgetSpent);
                EXPECT_EQ(Seen(d), reference);
            }
        }
    }
}

// Code that switches stacks within straight-line code, with what follows a
// "|" short of cells on the stack it makes active, just served, or served
// by many, and that stack's room above them taken partly by a "t" before
// the "|". Each agrees with the reference in one go, sliced at every step
// and against a step limit at every step.
TEST(ResumeTest, StraightLineCodeAcrossASwitch) {
    const std::string pushes(20, '&');
    const std::string drops(20, 'x');
    const TSlicedCase cases[] = {
        // Numbers, each with a line feed from the other stack.
        {"|&iiiii,|&iiii,,[:|;|d]", ""},
        // Too few cells on the other stack, then just enough.
        {"&ii|d:|:", ""},
        {"|&|&ii|d:|:", ""},
        // Ten cells there and twenty drops after the "|"; then forty.
        {Cat({"|", std::string(10, '&'), "|&i|", drops, "n:|:"}), ""},
        {"|" + pushes + pushes + "|&i|" + drops + "n:|:", ""},
        // The other stack grows four cells a round, two by "t", across
        // every size its store passes.
        {"&i,,,,,,[tt|&&|d]|n:", ""},
        {"&i,,,,,[t|" + pushes + "|d]|n:", ""},
        // A "|" at the end of a span of 64, before a cell needed there.
        {Cat({"&iii[", std::string(58, ' '), "|d|d]"}), ""},
        // Both ways within a block, with a skip and the raw flag around.
        {"&i|&ii|?|:|:x&|_:|:", ""},
    };
    for (const auto& c : cases) {
        const TSeen reference = InOneGo(c.code, false, c.input);
        ASSERT_EQ(reference.status, TRunStatus::Ended) << c.code;
        SCOPED_TRACE(c.code);
        EXPECT_EQ(InOneGo(c.code, true, c.input), reference);
        for (const bool growing : {false, true}) {
            TDrivenRun d(c.code, true, c.input);
            TDrivenRun r(c.code, false, c.input);
            uint64_t budget = 1;
            TRunStatus status;
            do {
                status = d.Run().Resume(budget);
                EXPECT_EQ(r.Run().Resume(budget), status);
                ASSERT_EQ(Seen(d), Seen(r)) << "after " << d.Run().Steps() << " steps";
                if (growing) ++budget;
            } while (status == TRunStatus::BudgetSpent);
        }
        for (uint64_t limit = 1; limit < reference.steps; ++limit) {
            TRunOptions options;
            options.maxSteps = limit;
            ASSERT_EQ(InOneGo(c.code, true, c.input, options),
                      InOneGo(c.code, false, c.input, options))
                << "step limit " << limit;
        }
    }
}

TEST(ResumeInputTest, WaitingLeavesTheInputCommandUnrun) {
    for (const bool compiled : kBothLoops) {
        SCOPED_TRACE(compiled ? "compiled" : "reference");
        const std::string code = "\"?\"&ii'+:";
        TDrivenRun d(code, compiled);
        EXPECT_EQ(d.Run().Resume(), TRunStatus::WaitingForInput);
        EXPECT_EQ(d.Run().Status(), TRunStatus::WaitingForInput);
        // The prompt is out; "'" at 6 waits, three steps after the quote.
        EXPECT_EQ(d.Out(), "?");
        EXPECT_EQ(d.Run().Steps(), 4u);
        EXPECT_EQ(d.Run().Position(), 6);
        EXPECT_EQ(d.Stack0(), (std::vector<Cell>{2}));
        // Asking again without input waits again, changing nothing.
        EXPECT_EQ(d.Run().Resume(), TRunStatus::WaitingForInput);
        EXPECT_EQ(d.Run().Steps(), 4u);
        EXPECT_EQ(d.Stack0(), (std::vector<Cell>{2}));
        // Half a line is not a line.
        d.Feed().Supply("4");
        EXPECT_EQ(d.Run().Resume(), TRunStatus::WaitingForInput);
        EXPECT_EQ(d.Run().Steps(), 4u);
        d.Feed().Supply("0\n");
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Ended);
        EXPECT_EQ(Seen(d), InOneGo(code, compiled, "40\n"));
        EXPECT_EQ(d.Out(), "?42");
    }
}

TEST(ResumeInputTest, WaitingInAMacroAndRawKeepsItsPlace) {
    const struct {
        std::string code;
        TMacroId macro;
        bool raw;
    } cases[] = {
        // Inside a macro, one level down.
        {"{r&'}&r:r:", 'r', false},
        // After "_": the raw flag survives the wait, so "'" then runs as
        // its command and not as the macro defined for it.
        {"{'\"M\"}_':_':", kMainProgram, true},
    };
    for (const bool compiled : kBothLoops) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.code + (compiled ? " compiled" : " reference"));
            TDrivenRun d(c.code, compiled);
            for (const std::string line : {"5\n", "6\n"}) {
                ASSERT_EQ(d.Run().Resume(), TRunStatus::WaitingForInput);
                EXPECT_EQ(d.Run().Macro(), c.macro);
                EXPECT_EQ(d.Machine().RawNext(), c.raw);
                EXPECT_EQ(d.Run().Code().At(d.Run().Position()), '\'');
                d.Feed().Supply(line);
            }
            EXPECT_EQ(d.Run().Resume(), TRunStatus::Ended);
            EXPECT_EQ(Seen(d), InOneGo(c.code, compiled, "5\n6\n"));
        }
    }
}

TEST(ResumeInputTest, EndOfTheFeedIsTheInputEndedStop) {
    for (const bool compiled : kBothLoops) {
        SCOPED_TRACE(compiled ? "compiled" : "reference");
        TDrivenRun d("&i'\"x\"", compiled);
        EXPECT_EQ(d.Run().Resume(), TRunStatus::WaitingForInput);
        d.Feed().Supply("1");  // a line the end cuts short is lost
        d.Feed().End();
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Stopped);
        EXPECT_EQ(d.Run().Result().stop, TStop::InputEnded);
        EXPECT_EQ(d.Run().Result().position, 2);
        EXPECT_EQ(d.Run().Steps(), 3u);  // the input command ran, and stopped
        EXPECT_EQ(d.Stack0(), (std::vector<Cell>{1}));
        EXPECT_EQ(StopMessage(d.Run().Result()), u"Error reading from stream");
    }
}

TEST(ResumeInputTest, InputNobodyAskedForIsKeptForLater) {
    const std::string code = "\"a\"&iii[d\"b\"]'\"c\"`:':";
    for (const bool compiled : kBothLoops) {
        SCOPED_TRACE(compiled ? "compiled" : "reference");
        const TSeen expected = InOneGo(code, compiled, "7\nQ\n300\n");
        ASSERT_EQ(expected.out, "abbbc8144");
        // Lines arrive before the run starts, between slices and while it
        // waits, in pieces that do not follow the lines.
        TDrivenRun d(code, compiled);
        d.Feed().Supply("7");
        EXPECT_EQ(d.Run().Resume(3), TRunStatus::BudgetSpent);
        d.Feed().Supply("\nQ");
        EXPECT_EQ(d.Run().Resume(4), TRunStatus::BudgetSpent);
        d.Feed().Supply("\n3");
        EXPECT_EQ(d.Run().Resume(), TRunStatus::WaitingForInput);
        d.Feed().Supply("00\n");
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Ended);
        EXPECT_EQ(Seen(d), expected);
    }
}

TEST(BreakpointTest, PausesBeforeTheInstructionAndRunsItOnResume) {
    for (const bool compiled : kBothLoops) {
        SCOPED_TRACE(compiled ? "compiled" : "reference");
        // Breakpoints on ":" in a loop and on the "x" after it.
        const std::string code = "&iii[:d]x";
        TDrivenRun d(code, compiled);
        ASSERT_TRUE(d.Run().SetBreakpoint(5, true));
        ASSERT_TRUE(d.Run().SetBreakpoint(8, true));
        for (const Cell top : {3, 2, 1}) {
            ASSERT_EQ(d.Run().Resume(), TRunStatus::Breakpoint);
            EXPECT_EQ(d.Run().BreakReason(), TBreak::Position);
            EXPECT_EQ(d.Run().Position(), 5);
            EXPECT_EQ(d.Run().ProgramPosition(), 5);
            EXPECT_EQ(d.Stack0(), (std::vector<Cell>{top}));
            // What ran so far; the ":" has not.
            EXPECT_EQ(d.Out(), std::string("321").substr(0, 3 - top));
        }
        ASSERT_EQ(d.Run().Resume(), TRunStatus::Breakpoint);
        EXPECT_EQ(d.Run().Position(), 8);
        EXPECT_EQ(d.Stack0(), (std::vector<Cell>{0}));
        // A budget of 0 from a breakpoint neither pauses nor runs it again.
        EXPECT_EQ(d.Run().Resume(0), TRunStatus::BudgetSpent);
        EXPECT_EQ(d.Run().BreakReason(), TBreak::None);
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Ended);
        EXPECT_EQ(Seen(d), InOneGo(code, compiled));
    }
}

TEST(BreakpointTest, InsideAMacroBodyPausesEachTimeTheBodyRunsIt) {
    for (const bool compiled : kBothLoops) {
        SCOPED_TRACE(compiled ? "compiled" : "reference");
        // "a" is "i:" at 2..3 of the program, called from 6, 7 and 8.
        const std::string code = "{ai:}&aaa";
        TDrivenRun d(code, compiled);
        ASSERT_TRUE(d.Run().SetBreakpoint(3, true));
        for (const int64_t caller : {6, 7, 8}) {
            ASSERT_EQ(d.Run().Resume(), TRunStatus::Breakpoint);
            EXPECT_EQ(d.Run().Macro(), 'a');
            EXPECT_EQ(d.Run().Depth(), 1u);
            EXPECT_EQ(d.Run().Position(), 1);
            EXPECT_EQ(d.Run().ProgramPosition(), 3);
            ASSERT_EQ(d.Run().Frames().size(), 1u);
            EXPECT_EQ(d.Run().Frames()[0].position, caller);
            EXPECT_EQ(d.Run().Frames()[0].macro, kMainProgram);
        }
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Ended);
        EXPECT_EQ(d.Out(), "123");
    }
}

TEST(BreakpointTest, OnlyPositionsOfTheProgramAndOnlyWhileSet) {
    for (const bool compiled : kBothLoops) {
        SCOPED_TRACE(compiled ? "compiled" : "reference");
        const std::string code = "&i[:]";  // loops until the step limit
        TRunOptions options;
        options.maxSteps = 100;
        TDrivenRun d(code, compiled, "", options);
        for (const int64_t outside : {int64_t{-1}, int64_t{5}, int64_t{6}, INT64_MAX}) {
            EXPECT_FALSE(d.Run().SetBreakpoint(outside, true)) << outside;
        }
        EXPECT_TRUE(d.Run().SetBreakpoint(0, true));
        EXPECT_TRUE(d.Run().SetBreakpoint(0, false));
        // Set twice and cleared once is cleared.
        EXPECT_TRUE(d.Run().SetBreakpoint(3, true));
        EXPECT_TRUE(d.Run().SetBreakpoint(3, true));
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Breakpoint);
        EXPECT_EQ(d.Run().Steps(), 3u);
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Breakpoint);
        EXPECT_EQ(d.Run().Steps(), 6u);
        EXPECT_TRUE(d.Run().SetBreakpoint(3, false));
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Stopped);
        EXPECT_EQ(d.Run().Result().stop, TStop::StepLimit);
        EXPECT_EQ(Seen(d), InOneGo(code, compiled, "", options));

        TDrivenRun e(code, compiled, "", options);
        EXPECT_TRUE(e.Run().SetBreakpoint(3, true));
        EXPECT_TRUE(e.Run().SetBreakpoint(4, true));
        EXPECT_EQ(e.Run().Resume(), TRunStatus::Breakpoint);
        e.Run().ClearBreakpoints();
        EXPECT_EQ(e.Run().Resume(), TRunStatus::Stopped);
        EXPECT_EQ(Seen(e), InOneGo(code, compiled, "", options));

        TDrivenRun empty("", compiled, "");
        EXPECT_FALSE(empty.Run().SetBreakpoint(0, true));
    }
}

TEST(BreakpointTest, BreakOnDefinePausesWithTheNewBodyInPlace) {
    for (const bool compiled : kBothLoops) {
        SCOPED_TRACE(compiled ? "compiled" : "reference");
        // "a" is defined as "i:", then redefines itself to ":" while it runs.
        // The definition of "b" is not watched.
        const std::string code = "{ai:{a:}}{bx}&aa";
        TDrivenRun d(code, compiled);
        d.Run().BreakOnDefine('a', true);
        ASSERT_EQ(d.Run().Resume(), TRunStatus::Breakpoint);
        EXPECT_EQ(d.Run().BreakReason(), TBreak::Define);
        EXPECT_EQ(d.Run().Steps(), 1u);
        EXPECT_EQ(d.Run().ProgramPosition(), 9);
        EXPECT_EQ(d.Machine().Macros().Entry('a').ToText(), u"i:{a:}");

        ASSERT_EQ(d.Run().Resume(), TRunStatus::Breakpoint);
        EXPECT_EQ(d.Run().BreakReason(), TBreak::Define);
        EXPECT_EQ(d.Out(), "1");
        EXPECT_EQ(d.Machine().Macros().Entry('a').ToText(), u":");
        // The new body is shorter than the old position: "a" has ended, and
        // the pause is at the next instruction, back in the main program.
        EXPECT_EQ(d.Run().Macro(), kMainProgram);
        EXPECT_EQ(d.Run().ProgramPosition(), 15);

        d.Run().BreakOnDefine('a', false);
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Ended);
        EXPECT_EQ(Seen(d), InOneGo(code, compiled));
        EXPECT_EQ(d.Out(), "11");
    }
}

TEST(BreakpointTest, PauseAtDepthStepsOverAndOut) {
    for (const bool compiled : kBothLoops) {
        SCOPED_TRACE(compiled ? "compiled" : "reference");
        // "b" calls "a" twice; the main program calls "b" at 14.
        const std::string code = "{ai:}{baa\"b\"}&b\"m\"\"n\"";
        TDrivenRun d(code, compiled);

        // Step over "b" from the main program: the next pause is after it.
        ASSERT_TRUE(d.Run().SetBreakpoint(14, true));
        ASSERT_EQ(d.Run().Resume(), TRunStatus::Breakpoint);
        ASSERT_TRUE(d.Run().SetBreakpoint(14, false));
        d.Run().PauseAtDepth(d.Run().Depth());
        ASSERT_EQ(d.Run().Resume(), TRunStatus::Breakpoint);
        EXPECT_EQ(d.Run().BreakReason(), TBreak::Depth);
        EXPECT_EQ(d.Run().Depth(), 0u);
        EXPECT_EQ(d.Run().ProgramPosition(), 15);
        EXPECT_EQ(d.Out(), "12b");
        // The pause is taken once.
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Ended);
        EXPECT_EQ(d.Out(), "12bmn");

        // Step out of the first "a": back in "b", before the second "a".
        TDrivenRun e(code, compiled);
        ASSERT_TRUE(e.Run().SetBreakpoint(2, true));
        ASSERT_EQ(e.Run().Resume(), TRunStatus::Breakpoint);
        EXPECT_EQ(e.Run().Depth(), 2u);
        ASSERT_TRUE(e.Run().SetBreakpoint(2, false));
        e.Run().PauseAtDepth(e.Run().Depth() - 1);
        ASSERT_EQ(e.Run().Resume(), TRunStatus::Breakpoint);
        EXPECT_EQ(e.Run().BreakReason(), TBreak::Depth);
        EXPECT_EQ(e.Run().Macro(), 'b');
        EXPECT_EQ(e.Run().Depth(), 1u);
        EXPECT_EQ(e.Run().ProgramPosition(), 8);
        EXPECT_EQ(e.Out(), "1");

        // Step over in the same level pauses after one instruction, and a
        // cleared request does not pause at all.
        e.Run().PauseAtDepth(e.Run().Depth());
        ASSERT_EQ(e.Run().Resume(), TRunStatus::Breakpoint);
        EXPECT_EQ(e.Run().ProgramPosition(), 9);
        EXPECT_EQ(e.Out(), "12");
        // Stepping over the last instruction of a body lands in the caller.
        e.Run().PauseAtDepth(e.Run().Depth());
        ASSERT_EQ(e.Run().Resume(), TRunStatus::Breakpoint);
        EXPECT_EQ(e.Run().Depth(), 0u);
        EXPECT_EQ(e.Run().ProgramPosition(), 15);
        EXPECT_EQ(e.Out(), "12b");
        e.Run().PauseAtDepth(0);
        e.Run().PauseAtDepth(kNoBudget);
        EXPECT_EQ(e.Run().Resume(), TRunStatus::Ended);
        EXPECT_EQ(Seen(e), InOneGo(code, compiled));

        // Asked for between slices rather than at a breakpoint, a pause
        // still comes only after a step.
        TDrivenRun f(code, compiled);
        EXPECT_EQ(f.Run().Resume(2), TRunStatus::BudgetSpent);
        f.Run().PauseAtDepth(0);
        ASSERT_EQ(f.Run().Resume(), TRunStatus::Breakpoint);
        EXPECT_EQ(f.Run().Steps(), 3u);
        EXPECT_EQ(f.Run().ProgramPosition(), 14);
    }
}

TEST(BreakpointTest, ClearedDebuggingGoesBackToTheFastLoop) {
    // Any loop runs while a breakpoint is set; once cleared, the rest of the
    // run must end where the run in one go does.
    for (const auto& c : kSlicedCases) {
        for (const bool compiled : kBothLoops) {
            SCOPED_TRACE(c.code + (compiled ? " compiled" : " reference"));
            const TSeen expected = InOneGo(c.code, compiled, c.input);
            const int64_t length = static_cast<int64_t>(c.code.size());
            for (int64_t p = 0; p < length; ++p) {
                TDrivenRun d(c.code, compiled, c.input);
                ASSERT_TRUE(d.Run().SetBreakpoint(p, true));
                d.Run().PauseAtDepth(0);
                while (d.Run().Resume() == TRunStatus::Breakpoint) {
                    if (d.Run().BreakReason() == TBreak::Position) d.Run().SetBreakpoint(p, false);
                }
                EXPECT_EQ(Seen(d), expected) << "breakpoint at " << p;
            }
        }
    }
}

// Where a run paused, with what it shows, for comparing the pauses of two
// runs one by one.
struct TPause {
    TSeen seen;
    TBreak reason;
    int64_t programPosition;
    bool operator==(const TPause&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TPause& p) {
    return os << p.seen << " reason " << static_cast<int>(p.reason) << " at "
              << p.programPosition;
}

// Runs to the end, pausing at the breakpoints set by `setUp`, at most
// `most` times; the pauses and the end, in order.
template <typename TSetUp>
std::vector<TPause> Pauses(const TSlicedCase& c, bool compiled, TSetUp setUp, int most = 200) {
    TDrivenRun d(c.code, compiled, c.input);
    setUp(d.Run());
    std::vector<TPause> pauses;
    for (;;) {
        const TRunStatus status = d.Run().Resume();
        pauses.push_back({Seen(d), d.Run().BreakReason(), d.Run().ProgramPosition()});
        if (status != TRunStatus::Breakpoint) break;
        if (static_cast<int>(pauses.size()) == most) d.Run().ClearBreakpoints();
    }
    return pauses;
}

TEST(BreakpointTest, TheCompiledLoopPausesWhereTheReferenceLoopDoes) {
    // A breakpoint on every position in turn: inside folded runs, on a
    // bracket a back jump runs again at once, after "_", in macro bodies,
    // on a skipped instruction, on an input command.
    for (const auto& c : kSlicedCases) {
        const int64_t length = static_cast<int64_t>(c.code.size());
        for (int64_t p = 0; p < length; ++p) {
            SCOPED_TRACE(c.code + " breakpoint at " + std::to_string(p));
            auto set = [p](TRun& run) { ASSERT_TRUE(run.SetBreakpoint(p, true)); };
            EXPECT_EQ(Pauses(c, true, set), Pauses(c, false, set));
        }
        // Two at once, set and cleared between slices.
        for (int64_t p = 0; p + 3 < length; p += 2) {
            SCOPED_TRACE(c.code + " breakpoints from " + std::to_string(p));
            const auto run = [&](bool compiled) {
                TDrivenRun d(c.code, compiled, c.input);
                d.Run().SetBreakpoint(p, true);
                d.Run().SetBreakpoint(p + 3, true);
                std::vector<TPause> pauses;
                for (int i = 0; i < 50 && d.Run().Resume() == TRunStatus::Breakpoint; ++i) {
                    pauses.push_back({Seen(d), d.Run().BreakReason(), d.Run().ProgramPosition()});
                    // Each pause moves one breakpoint: the loop's code must follow.
                    const int64_t at = d.Run().ProgramPosition();
                    d.Run().SetBreakpoint(at, false);
                    d.Run().SetBreakpoint((at + 1) % length, true);
                }
                d.Run().ClearBreakpoints();
                d.Run().Resume();
                pauses.push_back({Seen(d), d.Run().BreakReason(), d.Run().ProgramPosition()});
                return pauses;
            };
            EXPECT_EQ(run(true), run(false));
        }
    }
}

TEST(BreakpointTest, ABudgetEndingAtABreakpointPausesThereFirstInBothLoops) {
    for (const uint64_t budget : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}}) {
        std::vector<TRunStatus> statuses[2];
        for (const bool compiled : kBothLoops) {
            TDrivenRun d("&iii[:d]", compiled);
            d.Run().SetBreakpoint(4, true);
            TRunStatus status;
            do {
                status = d.Run().Resume(budget);
                statuses[compiled].push_back(status);
            } while (status == TRunStatus::BudgetSpent || status == TRunStatus::Breakpoint);
        }
        EXPECT_EQ(statuses[0], statuses[1]) << "budget " << budget;
    }
}

TEST(BreakpointTest, ConditionsPauseOnlyWhenTheyHold) {
    using TKind = TBreakCondition::TKind;
    const struct {
        TBreakCondition condition;
        std::vector<Cell> tops;  // the ":" pauses with these on top
    } cases[] = {
        {{TKind::Always, 0}, {5, 4, 3, 2, 1}},
        {{TKind::TopEquals, 2}, {2}},
        {{TKind::TopEquals, 9}, {}},
        // The ":" is met after 7, 11, 15, 19 and 23 steps.
        {{TKind::StepsAtLeast, 11}, {4, 3, 2, 1}},
        {{TKind::StepsAtLeast, 12}, {3, 2, 1}},
    };
    for (const bool compiled : kBothLoops) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(compiled ? "compiled " : "reference ") + "kind " +
                         std::to_string(static_cast<int>(c.condition.kind)) + " value " +
                         std::to_string(c.condition.value));
            TDrivenRun d("&iiiii[:d]", compiled);
            ASSERT_TRUE(d.Run().SetBreakpoint(7, true, c.condition));
            std::vector<Cell> tops;
            while (d.Run().Resume() == TRunStatus::Breakpoint) {
                EXPECT_EQ(d.Run().ProgramPosition(), 7);
                tops.push_back(d.Stack0().back());
            }
            EXPECT_EQ(tops, c.tops);
            EXPECT_EQ(d.Out(), "54321");
        }
    }
    // Set again without a condition, a breakpoint loses it; cleared, it is gone.
    TDrivenRun d("&iiiii[:d]", true);
    d.Run().SetBreakpoint(7, true, {TKind::TopEquals, 2});
    d.Run().SetBreakpoint(7, true);
    ASSERT_EQ(d.Run().Resume(), TRunStatus::Breakpoint);
    EXPECT_EQ(d.Stack0().back(), 5);
    d.Run().SetBreakpoint(7, false, {TKind::TopEquals, 5});
    EXPECT_EQ(d.Run().Resume(), TRunStatus::Ended);
}

TEST(BreakpointTest, PauseBeforeSkipsShowsTheSkippedInstruction) {
    for (const bool compiled : kBothLoops) {
        SCOPED_TRACE(compiled ? "compiled" : "reference");
        // "?" on 0 skips the "i"; in the macro, "!" on 1 skips the caller's
        // "x" after the body ends.
        const std::string code = "&?i:{a!}&iax:";
        TDrivenRun d(code, compiled);
        d.Run().PauseBeforeSkips(true);
        std::vector<std::pair<int64_t, bool>> seen;
        while (d.Run().Resume(1) == TRunStatus::BudgetSpent) {
            seen.emplace_back(d.Run().ProgramPosition(), d.Machine().SkipNext());
        }
        const std::vector<std::pair<int64_t, bool>> expected = {
            {1, false}, {2, true}, {4, false}, {8, false}, {9, false}, {10, false},
            {6, false}, {11, true}};
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(Seen(d), InOneGo(code, compiled));
        EXPECT_EQ(d.Out(), "01");
    }
}

// A run saved at a step, run on, and put back: from there it must go
// exactly as it went the first time, output and input included.
TEST(SnapshotTest, ARestoredRunGoesOnAsTheOriginalDid) {
    for (const auto& c : kSlicedCases) {
        for (const bool compiled : kBothLoops) {
            SCOPED_TRACE(c.code + (compiled ? " compiled" : " reference"));
            const TSeen expected = InOneGo(c.code, compiled, c.input);
            for (uint64_t at = 0; at <= expected.steps; ++at) {
                TDrivenRun d(c.code, compiled);
                d.Feed().Supply(c.input);
                d.Feed().End();
                ASSERT_EQ(d.Run().Resume(at), at == expected.steps ? expected.status
                                                                   : TRunStatus::BudgetSpent);
                if (at == expected.steps) continue;
                const TRun::TSnapshot snapshot = d.Run().Save();
                const std::string out = d.Out();
                const uint64_t input = d.Feed().Taken() - d.Console().InputAhead();
                // On to the end, with a breakpoint on the way.
                d.Run().SetBreakpoint(static_cast<int64_t>(at % c.code.size()), true);
                while (d.Run().Resume() == TRunStatus::Breakpoint) {
                }
                ASSERT_EQ(d.Run().Status(), expected.status);
                d.Run().ClearBreakpoints();
                // Back, with the input where the run had read it.
                ASSERT_TRUE(d.Run().Restore(snapshot));
                d.Console().ForgetInput();
                d.Feed().Reset();
                d.Feed().Supply(c.input.substr(static_cast<size_t>(input)));
                d.Feed().End();
                EXPECT_EQ(d.Run().Steps(), at);
                EXPECT_EQ(d.Run().Status(), TRunStatus::BudgetSpent);
                const std::string before = d.Out();
                d.Run().Resume();
                TSeen again = Seen(d);
                again.out = out + again.out.substr(before.size());
                EXPECT_EQ(again, expected) << "saved at step " << at;
            }
        }
    }
}

TEST(SnapshotTest, RestoredStacksFramesAndMacrosAreThoseSaved) {
    for (const bool compiled : kBothLoops) {
        SCOPED_TRACE(compiled ? "compiled" : "reference");
        // Deep in nested calls, with cells on both stacks, a macro redefined
        // later and the raw flag set.
        const std::string code = "{ab}{bc}{c&ii|&iii|_d}&a_a{a\"new\"}{b}aaa";
        TDrivenRun d(code, compiled);
        d.Run().SetBreakpoint(19, true);  // the "_" in "c"
        ASSERT_EQ(d.Run().Resume(), TRunStatus::Breakpoint);
        ASSERT_EQ(d.Run().Resume(1), TRunStatus::BudgetSpent);
        ASSERT_TRUE(d.Machine().RawNext());
        const TRun::TSnapshot snapshot = d.Run().Save();
        const TSeen saved = Seen(d);
        const std::span<const TFrame> frames = d.Run().Frames();
        const std::vector<TFrame> framesSaved(frames.begin(), frames.end());
        const TCodeView bodyA = d.Machine().Macros().Entry('a');
        ASSERT_EQ(framesSaved.size(), 3u);

        d.Run().ClearBreakpoints();
        ASSERT_EQ(d.Run().Resume(), TRunStatus::Ended);
        ASSERT_EQ(d.Machine().Macros().Entry('a').ToText(), u"\"new\"");
        ASSERT_TRUE(d.Run().Restore(snapshot));
        const TSeen restored = Seen(d);
        EXPECT_EQ(restored.stack0, (std::vector<Cell>{0, 2}));
        EXPECT_EQ(restored.stack1, (std::vector<Cell>{3}));
        EXPECT_EQ(restored.stack0, saved.stack0);
        EXPECT_EQ(restored.stack1, saved.stack1);
        EXPECT_EQ(restored.position, saved.position);
        EXPECT_EQ(restored.macro, 'c');
        EXPECT_EQ(d.Run().Depth(), 3u);
        EXPECT_TRUE(d.Machine().RawNext());
        EXPECT_EQ(d.Machine().Mode(), 0);
        EXPECT_EQ(d.Machine().Macros().Entry('a').ToText(), bodyA.ToText());
        EXPECT_TRUE(d.Machine().Macros().IsDefined('b'));
        for (size_t i = 0; i < framesSaved.size(); ++i) {
            EXPECT_EQ(d.Run().Frames()[i].position, framesSaved[i].position);
            EXPECT_EQ(d.Run().Frames()[i].macro, framesSaved[i].macro);
            EXPECT_EQ(d.Run().Frames()[i].invoker, framesSaved[i].invoker);
        }
        // A breakpoint at the restored position does not pause at once.
        d.Run().SetBreakpoint(d.Run().ProgramPosition(), true);
        EXPECT_NE(d.Run().Resume(1), TRunStatus::Breakpoint);
        EXPECT_GT(snapshot.Bytes(), sizeof(TRun::TSnapshot));
    }
}

TEST(ResumeTest, StateBetweenSlicesThroughNestedMacros) {
    // "b" (at 7..12 of the program) calls "a" (at 2..3) from its position 2;
    // every step shows where the run stands next.
    const std::string code = "{a_:}{b&ia\"x\"}b";
    const struct {
        TMacroId macro;
        uint64_t depth;
        int64_t position;  // in the running code
        int64_t program;   // in the program
        bool raw;
        std::vector<Cell> stack0;
    } expected[] = {
        {kMainProgram, 0, 14, 14, false, {}},  // "b"
        {'b', 1, 0, 7, false, {}},             // "&"
        {'b', 1, 1, 8, false, {0}},            // "i"
        {'b', 1, 2, 9, false, {1}},            // "a"
        {'a', 2, 0, 2, false, {1}},            // "_"
        {'a', 2, 1, 3, true, {1}},             // ":", raw
        {'b', 1, 3, 10, false, {1}},           // the quote
    };
    for (const bool compiled : kBothLoops) {
        SCOPED_TRACE(compiled ? "compiled" : "reference");
        TDrivenRun d(code, compiled, "");
        EXPECT_EQ(d.Run().Resume(2), TRunStatus::BudgetSpent);
        for (size_t i = 0; i < std::size(expected); ++i) {
            SCOPED_TRACE(i);
            const auto& e = expected[i];
            if (i > 0) {
                EXPECT_EQ(d.Run().Resume(1), TRunStatus::BudgetSpent);
            }
            EXPECT_EQ(d.Run().Steps(), 2 + i);
            EXPECT_EQ(d.Run().Macro(), e.macro);
            EXPECT_EQ(d.Run().Depth(), e.depth);
            EXPECT_EQ(d.Run().Frames().size(), e.depth);
            EXPECT_EQ(d.Run().Position(), e.position);
            EXPECT_EQ(d.Run().ProgramPosition(), e.program);
            EXPECT_EQ(d.Machine().RawNext(), e.raw);
            EXPECT_FALSE(d.Machine().SkipNext());
            EXPECT_EQ(d.Stack0(), e.stack0);
            if (e.macro != kMainProgram) {
                const TCodeView body = d.Machine().Macros().Entry(static_cast<uint8_t>(e.macro));
                EXPECT_EQ(d.Run().Code().offset, body.offset);
                EXPECT_EQ(d.Run().Code().length, body.length);
            }
        }
        const auto frames = d.Run().Frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].position, 14);
        EXPECT_EQ(frames[0].invoker, 'b');
        EXPECT_EQ(d.Out(), "1");
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Ended);
        EXPECT_EQ(d.Out(), "1x");
    }
}

TEST(ResumeTest, ModeAndBothStacksBetweenSlices) {
    for (const bool compiled : kBothLoops) {
        SCOPED_TRACE(compiled ? "compiled" : "reference");
        TDrivenRun d("&iit|&i|", compiled, "");
        EXPECT_EQ(d.Run().Resume(5), TRunStatus::BudgetSpent);
        EXPECT_EQ(d.Machine().Mode(), 1);
        EXPECT_EQ(d.Stack0(), (std::vector<Cell>{2}));
        EXPECT_EQ(d.Stack1(), (std::vector<Cell>{2}));
        EXPECT_EQ(d.Run().Resume(), TRunStatus::Ended);
        EXPECT_EQ(d.Machine().Mode(), 0);
        EXPECT_EQ(d.Stack1(), (std::vector<Cell>{2, 1}));
    }
}

// A store that may not grow makes the step that meets the memory limit
// depend on where the cells lie in it, so the fast loop must leave them
// where the reference loop does: "s" on two cells once did not.
TEST(ResumeTest, BothLoopsMeetTheMemoryLimitAtTheSameStep) {
    const struct {
        std::string code;
        size_t memoryLimit;
    } cases[] = {
        {"&&si[&i]", 32},
        {"&&Xi[&i]", 32},
        {"&i&&s[&i]", 64},
        {"&&&&&&&&&&&&&&&&i$xn:", 32},
        {"&i&&&&&&&&&&&&&&&s:", 32},
        {"|&&&&&&&&&&&&&&&&|&it|n:", 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        TRunOptions compiled;
        TRunOptions reference;
        reference.compiled = false;
        const auto a = RunProgram(c.code, {}, compiled, {.memoryLimit = c.memoryLimit});
        const auto b = RunProgram(c.code, {}, reference, {.memoryLimit = c.memoryLimit});
        EXPECT_EQ(a.result.stop, b.result.stop);
        EXPECT_EQ(a.result.steps, b.result.steps);
        EXPECT_EQ(a.result.position, b.result.position);
        EXPECT_EQ(a.out, b.out);
        EXPECT_EQ(a.stack0, b.stack0);
        EXPECT_EQ(a.stack1, b.stack1);
    }
}

// A stack that keeps growing meets the memory limit with the budget used
// up, at the same step in every tier, whichever end it grows at. Near the
// limit a store that may not double once moved all its cells on every
// step, so growth at the bottom went on for minutes instead of stopping.
TEST(StopTest, GrowthAtEitherEndMeetsTheMemoryLimitInEveryTier) {
    // Not a power of two: the last step of growth is cut to what is left.
    constexpr size_t kLimit = 1'000'000;
    const struct {
        const char* what;
        std::string code;
        bool oneStack = true;
    } cases[] = {
        {"at the top", "\"a\"&i[&i]"},
        {"at the bottom", "\"a\"&i[&i$]"},
        {"at both ends in turn", "\"a\"&i[&i$&i]"},
        {"on stack 1", "\"a\"|&i[&i$]"},
        {"on both stacks", "\"a\"&i[&it|$|]", false},
        {"through s", "\"a\"&i[&is&i$]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TRunOptions reference;
        reference.compiled = false;
        TRunOptions fast;
        fast.native = false;
        TRunOptions native;
        native.nativeAfter = 0;
        const auto r = RunProgram(c.code, {}, reference, {.memoryLimit = kLimit});
        EXPECT_EQ(r.result.stop, TStop::OutOfMemory);
        EXPECT_EQ(r.out, "a");
        // Every byte of the budget went to the stores, and one that fills
        // it alone is full.
        EXPECT_EQ(r.machine->Budget().Used(), kLimit);
        if (c.oneStack) {
            EXPECT_EQ(r.stack0.size() + r.stack1.size(), kLimit / sizeof(Cell));
        }
        for (const TRunOptions& options : {fast, native}) {
            const auto o = RunProgram(c.code, {}, options, {.memoryLimit = kLimit});
            EXPECT_EQ(o.result.stop, r.result.stop);
            EXPECT_EQ(o.result.steps, r.result.steps);
            EXPECT_EQ(o.result.position, r.result.position);
            EXPECT_EQ(o.out, r.out);
            EXPECT_EQ(o.stack0, r.stack0);
            EXPECT_EQ(o.stack1, r.stack1);
        }
    }
}

// The cost of growth near the limit does not grow with the stack: at 8 MB
// the bottom-growing loop takes some ten million steps, a fraction of a
// second, where moving every cell each step took minutes.
TEST(StopTest, GrowthNearTheLimitCostsNoMoveAStep) {
    const auto start = std::chrono::steady_clock::now();
    const auto o = RunProgram("&i[&i$]", {}, {}, {.memoryLimit = 8 << 20});
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(o.result.stop, TStop::OutOfMemory);
    EXPECT_EQ(o.stack0.size(), size_t{4} << 20);
    EXPECT_LT(seconds, 10.0);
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

TEST(StopTest, NestingLimitAllowsExactlyItsDepth) {
    TRunOptions options;
    options.maxDepth = 3;
    // Each call of "a" counts one down and calls again unless it hit 0.
    const auto three = RunProgram("{ad?a}&iiia", {}, options);
    EXPECT_EQ(three.result.stop, TStop::End);
    EXPECT_EQ(three.stack0, (std::vector<Cell>{0}));
    const auto four = RunProgram("{ad?a}&iiiia", {}, options);
    EXPECT_EQ(four.result.stop, TStop::NestingTooDeep);
    EXPECT_EQ(four.result.where.ToText(), u"d?a");
    EXPECT_EQ(four.result.position, 2);
    EXPECT_EQ(four.stack0, (std::vector<Cell>{1}));
    EXPECT_EQ(StopMessage(four.result), u"ERROR: macro nesting too deep");
}

TEST(StopTest, OutOfMemoryIsAnErrorStop) {
    const struct {
        std::string code;
        std::string dumped;
        int64_t position;
    } cases[] = {
        // The active stack grows without end.
        {"\"a\"&i[&i]", "\"a\"&i[&i]", 6},
        // The other stack, through "t".
        {"\"a\"&i[t]", "\"a\"&i[t]", 6},
        // The frames of an endless recursion.
        {"\"a\"{bb}b", "b", 0},
    };
    for (const auto& c : cases) {
        const auto o = RunProgram(c.code, {}, {}, {.memoryLimit = 4096});
        EXPECT_EQ(o.result.stop, TStop::OutOfMemory) << c.code;
        EXPECT_EQ(o.result.where.ToText(), BytesToText(c.dumped)) << c.code;
        EXPECT_EQ(o.result.position, c.position) << c.code;
        EXPECT_EQ(o.out, "a") << c.code;
        EXPECT_EQ(StopMessage(o.result), u"ERROR: out of memory");
    }
}

TEST(StopTest, RefusedOutputStopsAnEndlessWriter) {
    TMachine machine;
    TStringSource source;
    TLimitedSink sink(100);
    TConsole console(source, sink);
    TRunOptions options;
    options.maxSteps = 10'000'000;  // a failure shows as this limit, not a hang
    const auto result =
        RunCode(machine, console, std::make_shared<TCodeBuffer>("&i[\"x\"]"), options);
    EXPECT_EQ(result.stop, TStop::OutputFailed);
    EXPECT_EQ(sink.Bytes(), std::string(100, 'x'));
}

// A refused write stops at the instruction that wrote, in both loops, also
// where the fast loop runs it in one slot with the "_" before it. A
// terminal's console flushes at each line feed, so writing one meets the
// refusal at once.
TEST(StopTest, RefusedWriteStopsAtTheWritingInstruction) {
    class TRefusingTerminal final : public TByteSink {
    public:
        bool Write(const uint8_t*, size_t) override { return false; }
        bool IsInteractive() const override { return true; }
    };
    struct TCase {
        std::string_view code;
        int64_t position;
        TMacroId macro;
        uint64_t steps;
    };
    const std::vector<TCase> cases = {
        {"&iiiiiiiiii;", 11, kMainProgram, 12},
        {"&iiiiiiiiii_;x", 12, kMainProgram, 13},
        {"{a&iiiiiiiiii_;}a", 12, 'a', 15},
        {"&iiiiiiiiii|&|;|", 14, kMainProgram, 15},
    };
    for (const TCase& c : cases) {
        for (const bool compiled : {true, false}) {
            TMachine machine;
            TStringSource source;
            TRefusingTerminal sink;
            TConsole console(source, sink);
            TRunOptions options;
            options.compiled = compiled;
            options.coldFrom = kNever;
            TRun run(machine, console, std::make_shared<TCodeBuffer>(c.code), options);
            EXPECT_EQ(run.Resume(), TRunStatus::Stopped) << c.code;
            EXPECT_EQ(run.Result().stop, TStop::OutputFailed) << c.code;
            EXPECT_EQ(run.Result().position, c.position) << c.code << " compiled=" << compiled;
            EXPECT_EQ(run.Result().macro, c.macro) << c.code;
            EXPECT_EQ(run.Result().steps, c.steps) << c.code << " compiled=" << compiled;
        }
    }
}

}  // namespace
}  // namespace duostack
