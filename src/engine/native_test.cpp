// The native tier against the step-at-a-time loop: the same program, the
// same slices, the same state at every pause and the same stop.
#include "engine/native.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/stream.h"
#include "engine/run.h"
#include "support/engine_harness.h"

namespace duostack {
namespace {

using testing::CellsOf;

struct TSetup {
    std::vector<Cell> stack0 = {};
    std::vector<Cell> stack1 = {};
    uint64_t budget = kNoBudget;  // each slice
    uint64_t maxSteps = 0;
    size_t memoryLimit = 0;
    size_t sinkLimit = 0;  // 0: the sink takes everything
};

// Everything a pause shows.
struct TPause {
    TRunStatus status;
    uint64_t steps;
    int64_t position;
    TMacroId macro;
    std::vector<Cell> stack0, stack1;
    bool mode, skip, raw;
    std::string out;
    bool operator==(const TPause&) const = default;
};

struct TTrace {
    std::vector<TPause> pauses;
    TRunResult result;
    uint64_t nativeEntries = 0;
};

TTrace Run(const std::string& code, const TSetup& setup, bool reference) {
    TMachine machine({.memoryLimit = setup.memoryLimit});
    for (const Cell c : setup.stack0) machine.Stack0().PushTop(c);
    for (const Cell c : setup.stack1) machine.Stack1().PushTop(c);
    TStringSource source;
    TLimitedSink sink(setup.sinkLimit == 0 ? SIZE_MAX : setup.sinkLimit);
    TConsole console(source, sink, {.expandLineFeeds = false});
    TRunOptions options;
    options.maxSteps = setup.maxSteps;
    options.compiled = !reference;
    options.nativeAfter = 0;
    TRun run(machine, console, std::make_shared<TCodeBuffer>(code), options);
    TTrace trace;
    for (int slices = 0; slices < 100000; ++slices) {
        const TRunStatus status = run.Resume(setup.budget);
        console.Flush();
        trace.pauses.push_back({status, run.Steps(), run.Position(), run.Macro(),
                                CellsOf(machine.Stack0()), CellsOf(machine.Stack1()),
                                machine.Mode() != 0, machine.SkipNext(), machine.RawNext(),
                                sink.Bytes()});
        if (status != TRunStatus::BudgetSpent) break;
    }
    trace.result = run.Result();
    trace.nativeEntries = run.NativeEntries();
    return trace;
}

// Runs both ways; true when machine code ran.
bool ExpectSame(const std::string& code, const TSetup& setup = {}) {
    const TTrace native = Run(code, setup, false);
    const TTrace reference = Run(code, setup, true);
    EXPECT_EQ(native.pauses.size(), reference.pauses.size());
    for (size_t i = 0; i < std::min(native.pauses.size(), reference.pauses.size()); ++i) {
        EXPECT_TRUE(native.pauses[i] == reference.pauses[i])
            << "pause " << i << ": steps " << native.pauses[i].steps << " vs "
            << reference.pauses[i].steps << ", position " << native.pauses[i].position << " vs "
            << reference.pauses[i].position;
        if (!(native.pauses[i] == reference.pauses[i])) break;
    }
    EXPECT_EQ(native.result.stop, reference.result.stop);
    EXPECT_EQ(native.result.position, reference.result.position);
    EXPECT_EQ(native.result.steps, reference.result.steps);
    return native.nativeEntries > 0;
}

bool HaveNativeTier() { return TNativeTier::Create() != nullptr; }

// What --version and the build say of the tier is what the build has.
TEST(NativeTest, StatusTellsWhetherTheBuildHasATier) {
    const std::string status = TNativeTier::Status();
    EXPECT_EQ(status.rfind(HaveNativeTier() ? "on (" : "off (", 0), 0u) << status;
}

// Loops of every kind the tier compiles, each run whole, in small slices
// (budgets ending inside compiled rounds) and against a step limit.
TEST(NativeTest, LoopsMatchTheReferenceLoop) {
    const std::vector<std::string> loops = {
        "&i,,,,,,,[d]:",                           // a bare count
        "&&i,,,,,,,[@+X<@d]x:",                    // sum and rotate, two cells kept
        "&i,,,,,,,&(xd&=X):",                      // until the count reaches 0
        "&&i,,,,,,[@n+XX@d]:",                     // the count of cells
        "&&i,,,,,,[@&iii,q~+XX@d]:",                // constants, squares
        "&i,,,,,,,,,,,,,,,&i,,,,,,,[@q+X~@d]x:",  // squares of large cells come out 0
        "&&i,,,,,,[@,.<>=*-XXXX@d]:",              // shifts, comparisons, product
        "|&|&i,,,,,,[t|+XX<|d]|:",                 // "t" and "|": both stacks kept
        "&i,,,,,,[:&i,,,,,;xd]",                   // numbers and spaces
        "&i,,,,,,[:&i,,i,;xd]",                    // line feeds
        "&i,,,,,[&i,,,,,,,i;xd]&i,,,,[&i,,,,,,,,;xd]",  // codes of two and three bytes
        "&i,,,,,,[|d|d]:",                         // an odd number of "|": not compiled
        "&i&i&i&i,,,,,,[$s$sd]:",                  // bottom to top and back
        "&i&i&i,,,,,,[ns$xd]n:",                   // the bottom moves every round
        "&i,,,,,,[t|$+X|d]|:",                     // "$" fills a second cell under the top
        "&i,,,,,,[&i@/xxd]",                       // division by a count reaching 0
        "&i,,,,,,[d&i%xx]",                        // remainder by 0 after rounds
        "&i,,,,,,[&iqX&i,,,,,,,,@%xd]:",           // constant divisors
        "&i,,,,,,[d?]:",                           // a skipped "]" leaves the loop
        "&i,,,,,,&(xd&=X!):",                      // and a skipped ")"
        "&&i,,,,,,[@i@d?:]",                       // skipped writes
        "&i,,,,,,[&i,,i,@d?;@x]",
        "&&i,,,,,,[@&i,@%!iXX@d]:",                // a skip on a remainder
        "&&i,,,,,,[@&i,,@%?i?,?q+XXX@d]:",         // skipped arithmetic, one skip after another
        "&i,,,,,,[&?i:x&!i:xd]",                   // skips on constants
    };
    const std::vector<TSetup> setups = {
        {}, {.budget = 1}, {.budget = 7}, {.budget = 1000}, {.maxSteps = 4321},
    };
    bool ran = false;
    for (const std::string& code : loops) {
        for (const TSetup& setup : setups) {
            SCOPED_TRACE(code + " budget " + std::to_string(setup.budget) + " max steps " +
                         std::to_string(setup.maxSteps));
            ran = ExpectSame(code, setup) || ran;
        }
    }
    EXPECT_EQ(ran, HaveNativeTier());
}

// The rounds of the prime workload: the number under test on stack 1 above
// the primes, which turn through the bottom; zero remainders counted on
// stack 0.
TEST(NativeTest, CellsTurningThroughBothStacks) {
    const TSetup setup = {.stack0 = {5, 9, 0, 5}, .stack1 = {2, 3, 5, 7, 11, 77}};
    // (A loop at position 0 never re-runs its opening bracket at once, so
    // a space goes first.)
    EXPECT_EQ(ExpectSame(" [|s@%tx|&=XX@$+XXsd]:|:", setup), HaveNativeTier());
    // Too few cells for "s" to move one: left to the interpreter.
    ExpectSame(" [|s@%tx|&=XX@$+XXsd]:|:", {.stack0 = {0, 5}, .stack1 = {2, 3}});
}

// A loop that opens a macro body is compiled too; a "_" before the body
// (a macro named "_") does not make its bracket raw.
TEST(NativeTest, LoopAtTheStartOfAMacroBody) {
    EXPECT_EQ(ExpectSame("{L[d]}&i,,,,,,Lx&i,,,,L:"), HaveNativeTier());
    ExpectSame("{_[d]}&i,,,,,,_x&i,,,,__:");
    // With "[" a macro (pushing 2) the jump back lands on it and runs it:
    // a cell more every round, until the step limit.
    ExpectSame("{[&ii}{_[d]}_", {.maxSteps = 1000});
}

// Division by a cell that first becomes 0 after nearly a million rounds,
// in the sixteenth pass of the inner loop.
TEST(NativeTest, DivisionByZeroAfterManyRounds) {
    EXPECT_EQ(ExpectSame("&i,,,,[d&d[d@&i/xx@]x]"), HaveNativeTier());
}

// Growth leaves machine code at a round boundary; the stop for memory comes
// from the interpreter, at the same step as without machine code.
TEST(NativeTest, StacksGrowingWithoutEnd) {
    for (const std::string code : {"&i[&i]", "&i[t]", "&i&&i[$&i]", "&i[&i&i$]"}) {
        SCOPED_TRACE(code);
        ExpectSame(code, {.memoryLimit = 1 << 16});
        ExpectSame(code, {.budget = 999, .memoryLimit = 1 << 16});
    }
}

TEST(NativeTest, RefusedOutputStopsAtTheWrite) {
    for (const std::string code : {"&i[:]", "&i,,,,,,[;]", "&i,,,,,,,,[:&i,,i,;x]"}) {
        for (const size_t limit : {size_t{1}, size_t{100}, size_t{70000}, size_t{200000}}) {
            SCOPED_TRACE(code + " limit " + std::to_string(limit));
            ExpectSame(code, {.maxSteps = 10'000'000, .sinkLimit = limit});
        }
    }
}

// A definition that gives a character of a compiled loop a macro drops the
// loop's machine code: here "y" does nothing the first time the loop runs
// and counts down again the second time.
TEST(NativeTest, NewMacroCharacterDropsTheCode) {
    EXPECT_EQ(ExpectSame("{L&i,,,,,,[dy]x}L{yd}L&i,,,:"), HaveNativeTier());
    EXPECT_EQ(ExpectSame("{L&i,,,,,,[dy]x}L{yd}L{y}L:", {.budget = 50}), HaveNativeTier());
}

// What a run did with machine code, on its own machine.
struct TNativeUse {
    TRunResult result;
    uint64_t entries;
};
TNativeUse UseOf(const std::string& code, uint64_t maxSteps) {
    TMachine machine;
    TStringSource source;
    TStringSink sink;
    TConsole console(source, sink);
    TRunOptions options;
    options.maxSteps = maxSteps;
    TRun run(machine, console, std::make_shared<TCodeBuffer>(code), options);
    run.Resume();
    return {run.Result(), run.NativeEntries()};
}

// A loop whose last block also checked the cells the code after the loop
// needs, which its one cell never has, ran every round step by step.
TEST(NativeTest, ALoopsRoundsAreCheckedForWhatTheyRun) {
    const std::string code = "|&d[|&d[d]xx|d]";
    ExpectSame(code, {.maxSteps = 200'000});
    EXPECT_EQ(UseOf(code, 2'000'000).entries > 0, HaveNativeTier());
}

// Every loop hot at once, far more code than the cap: old code is dropped
// and memory stays bounded. (A loop's first round runs before it is
// decoded, so the second back jump is the first the fast loop sees.)
TEST(NativeTest, ManyDistinctHotLoopsStayWithinTheCodeCap) {
    std::string code;
    for (int i = 0; i < 100000; ++i) code += "&iii[d]x";
    TMachine machine;
    TStringSource source;
    TStringSink sink;
    TConsole console(source, sink);
    TRunOptions options;
    options.nativeAfter = 0;
    TRun run(machine, console, std::make_shared<TCodeBuffer>(code), options);
    EXPECT_EQ(run.Resume(), TRunStatus::Ended);
    EXPECT_EQ(run.Steps(), 100000u * 14u);
    EXPECT_EQ(machine.Stack0().Count(), 0);
    EXPECT_LE(run.NativeCodeBytes(), TNativeTier::kCodeCap);
    EXPECT_EQ(run.NativeEntries() == 100000, HaveNativeTier());
}

}  // namespace
}  // namespace duostack
