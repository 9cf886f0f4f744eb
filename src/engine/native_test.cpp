// The native tier against the step-at-a-time loop: the same program, the
// same slices, the same state at every pause and the same stop.
#include "engine/native.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "console/stream.h"
#include "engine/native_region.h"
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
    std::string input = {};
    uint64_t maxDepth = kDefaultMaxDepth;
    uint32_t nativeAfter = 0;  // back jumps before a loop is compiled
    int64_t coldFrom = kNever;   // 0: code runs cold first
    uint64_t sampleSteps = 0;    // by heat, a sample every so many steps (0: the default)
    // Breakpoints, set once the run has taken `breakFrom` steps (at a pause).
    std::vector<std::pair<int64_t, TBreakCondition>> breakpoints = {};
    uint64_t breakFrom = 0;
    bool expandLineFeeds = false;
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
    uint64_t depth;
    std::string frames;  // position/macro/invoker of each, outermost first
    uint64_t allFrames;  // a digest of every frame, however deep
    std::string macros;  // each macro table entry set: where, and its body
    int lastDefined;     // the last definition run, and at which step
    uint64_t lastDefinedStep;
    bool operator==(const TPause&) const = default;
};

// The innermost frames, which a pause can get wrong.
std::string FramesOf(const TRun& run) {
    std::string text;
    const auto frames = run.Frames();
    for (size_t k = frames.size() > 8 ? frames.size() - 8 : 0; k < frames.size(); ++k) {
        const TFrame& f = frames[k];
        text += std::to_string(f.position) + "/" + std::to_string(f.macro) + "/" +
                std::to_string(f.invoker) + " ";
    }
    return text;
}

uint64_t DigestOfFrames(const TRun& run) {
    uint64_t h = 1469598103934665603u;
    const auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211u; };
    for (const TFrame& f : run.Frames()) {
        mix(static_cast<uint64_t>(f.position));
        mix(static_cast<uint16_t>(f.macro));
        mix(f.invoker);
    }
    return h;
}

std::string MacrosOf(const TMachine& machine) {
    std::string text;
    for (int c = 0; c < 256; ++c) {
        const TCodeView& body = machine.Macros().Entry(static_cast<uint8_t>(c));
        if (body.root == nullptr) continue;
        // Where the definition stands too: an empty body is recorded.
        text += std::to_string(c) + "@" + std::to_string(body.offset) + "=" +
                TextToUtf8(body.ToText()) + " ";
    }
    return text;
}

struct TTrace {
    std::vector<TPause> pauses;
    TRunResult result;
    uint64_t nativeEntries = 0;
    uint64_t nativeCompiles = 0;
};

TTrace Run(const std::string& code, const TSetup& setup, bool reference) {
    TMachine machine({.memoryLimit = setup.memoryLimit});
    for (const Cell c : setup.stack0) machine.Stack0().PushTop(c);
    for (const Cell c : setup.stack1) machine.Stack1().PushTop(c);
    TStringSource source(setup.input);
    TLimitedSink sink(setup.sinkLimit == 0 ? SIZE_MAX : setup.sinkLimit);
    TConsole console(source, sink, {.expandLineFeeds = setup.expandLineFeeds});
    TRunOptions options;
    options.maxSteps = setup.maxSteps;
    options.maxDepth = setup.maxDepth;
    options.compiled = !reference;
    options.nativeAfter = setup.nativeAfter;
    options.coldFrom = setup.coldFrom;
    if (setup.sampleSteps != 0) options.sampleSteps = setup.sampleSteps;
    TRun run(machine, console, std::make_shared<TCodeBuffer>(code), options);
    TTrace trace;
    bool breakpointsSet = false;
    for (int slices = 0; slices < 100000; ++slices) {
        if (!breakpointsSet && run.Steps() >= setup.breakFrom) {
            for (const auto& [at, condition] : setup.breakpoints) run.SetBreakpoint(at, true, condition);
            breakpointsSet = true;
        }
        const TRunStatus status = run.Resume(setup.budget);
        console.Flush();
        trace.pauses.push_back({status, run.Steps(), run.Position(), run.Macro(),
                                CellsOf(machine.Stack0()), CellsOf(machine.Stack1()),
                                machine.Mode() != 0, machine.SkipNext(), machine.RawNext(),
                                sink.Bytes(), run.Depth(), FramesOf(run), DigestOfFrames(run),
                                MacrosOf(machine), run.LastDefinition().name,
                                run.LastDefinition().step});
        if (status != TRunStatus::BudgetSpent && status != TRunStatus::Breakpoint) break;
    }
    trace.result = run.Result();
    trace.nativeEntries = run.NativeEntries();
    trace.nativeCompiles = run.NativeCompiles();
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
        "&i,,,,,,,[d]:",                                // a bare count
        "&&i,,,,,,,[@+X<@d]x:",                         // sum and rotate, two cells kept
        "&i,,,,,,,&(xd&=X):",                           // until the count reaches 0
        "&&i,,,,,,[@n+XX@d]:",                          // the count of cells
        "&&i,,,,,,[@&iii,q~+XX@d]:",                    // constants, squares
        "&i,,,,,,,,,,,,,,,&i,,,,,,,[@q+X~@d]x:",        // squares of large cells come out 0
        "&&i,,,,,,[@,.<>=*-XXXX@d]:",                   // shifts, comparisons, product
        "|&|&i,,,,,,[t|+XX<|d]|:",                      // "t" and "|": both stacks kept
        "&i,,,,,,[:&i,,,,,;xd]",                        // numbers and spaces
        "&i,,,,,,[:&i,,i,;xd]",                         // line feeds
        "&i,,,,,[&i,,,,,,,i;xd]&i,,,,[&i,,,,,,,,;xd]",  // codes of two and three bytes
        "&i,,,,,,[|d|d]:",                              // an odd number of "|": not compiled
        "&i&i&i&i,,,,,,[$s$sd]:",                       // bottom to top and back
        "&i&i&i,,,,,,[ns$xd]n:",                        // the bottom moves every round
        "&i,,,,,,[t|$+X|d]|:",                          // "$" fills a second cell under the top
        "&i,,,,,,[&i@/xxd]",                            // division by a count reaching 0
        "&i,,,,,,[d&i%xx]",                             // remainder by 0 after rounds
        "&i,,,,,,[&iqX&i,,,,,,,,@%xd]:",                // constant divisors
        "&i,,,,,,[d?]:",                                // a skipped "]" leaves the loop
        "&i,,,,,,&(xd&=X!):",                           // and a skipped ")"
        "&&i,,,,,,[@i@d?:]",                            // skipped writes
        "&i,,,,,,[&i,,i,@d?;@x]",
        "&&i,,,,,,[@&i,@%!iXX@d]:",         // a skip on a remainder
        "&&i,,,,,,[@&i,,@%?i?,?q+XXX@d]:",  // skipped arithmetic, one skip after another
        "&i,,,,,,[&?i:x&!i:xd]",            // skips on constants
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

// Regions: loop nests, macro bodies inlined and called, recursion, skips
// before anything, text, input and definitions, each whole, in slices that
// end inside them, and against every limit.
TEST(NativeTest, RegionsMatchTheReferenceLoop) {
    const std::vector<std::string> programs = {
        "&ii,,,,[&i,,,,[@+X<@d]xd]:",                // a nest
        "&i,,,,[&i,,[&i,[d]xd]xd]:",                 // three deep
        "{a@+X<@}{b@i<@}&&i,,,,,,[adbd]:",           // two small macros inlined
        "{a&i,,[d]x}&i,,,,,,[ad]:",                  // a loop inside a macro body
        "{rd?r}&i,,,,[&iiiiirxd]:",                  // recursion: frames in the store
        "{rt|+XX<|d?r|i|}|&|&i,,,,[&i,,,,rxd]|:",    // the recursion workload's shape
        "{.d?d}{d.}&i,,,[&iii.xd]",                  // mutual macros
        "&i,,,,[&?[d]xd]:",                          // a skip over an opening bracket
        "{ad}&i,,,,[&i?ax!ad]:",                     // skips over calls
        "&i,,,,[\"ab\":d]",                          // text written
        "&i,,,[':d]",                                // input read in a loop
        "{a@-X<@}&&i,,,,,,[{a@+X<@}ad{a@-X<@}ad]:",  // a macro redefined in the loop
        "{b}&i,,,,,[{b}{bi}&i,,,[d]xbd]:",           // the set of macros changed each round
        "{mi{mdd}}&i,,,,[&mmmm:xd]",                 // a body that redefines itself
        "&i,,,,[&i,,,,,,,,,,,,,,,[&i$]xd]",          // growth inside a nest
        "&i,,,,[&&i/xd]",                            // division by zero
    };
    const std::vector<TSetup> setups = {
        {.input = "1\n22\n333\n"},          {.budget = 1, .input = "7\n"},
        {.budget = 7, .input = "1\n2\n"},   {.budget = 1000},
        {.maxSteps = 4321, .input = "5\n"}, {.memoryLimit = 1 << 10, .input = "9\n"},
        {.input = "3\n", .maxDepth = 5},
        {.budget = 7, .input = "4\n", .coldFrom = 0},
    };
    int ran = 0;
    for (const std::string& code : programs) {
        for (TSetup setup : setups) {
            // Some of these run for long; a bounded run compares as well,
            // and one paused at every step copies its stacks at every step.
            if (setup.maxSteps == 0) {
                setup.maxSteps = setup.budget == kNoBudget
                                     ? 2'000'000
                                     : std::clamp<uint64_t>(setup.budget * 1000, 5000, 200'000);
            }
            SCOPED_TRACE(code + " budget " + std::to_string(setup.budget) + " max steps " +
                         std::to_string(setup.maxSteps) + " memory " +
                         std::to_string(setup.memoryLimit) + " depth " +
                         std::to_string(setup.maxDepth));
            ran += ExpectSame(code, setup) ? 1 : 0;
        }
    }
    if (HaveNativeTier()) {
        EXPECT_GT(ran, static_cast<int>(programs.size()));
    }
}

// Machine code keeps only which call made each frame; every way out deep in
// a recursion must leave all the frames as the interpreter has them: those
// of calls, of bodies inlined around a call, of calls from such a body.
TEST(NativeTest, ExitsDeepInARecursionLeaveEveryFrame) {
    // Each round goes one call deeper than the last, so that the limits
    // are met in machine code, deep in a call.
    const std::vector<std::string> programs = {
        "{rd?r}&i,,,,,,[&i,,,,,,i-rxxd]:",                // 1 to 64 deep
        "{rd?r}&i,,,,,,[&i,,,,,,i-rxx&iiirxd]:",          // two calls, one frame apart
        "{m&i,,,,,,[&i,,,,,,i-rxxd]}{rd?r}m:",            // frames below the region's
        "{ar}{rd?r}&i,,,,,,[&i,,,,,,i-axxd]:",            // called from an inlined body
        "{b&iisx}{sd?s}{rd?rb}&i,,,,,[&i,,,,,i-rxxd]:",  // a recursion inside a recursion's body
        "{rd?r%x}&i,,,,,,[&i,,i,,,-&i,,,,,rxxxd]",        // division by zero 32 calls deep
        "{rd?r:}&i,,,,,[&i,,,,,i-rxxd]",                  // writes on the way back
        // The top cells of both stacks go in and out of calls in registers:
        // changed on the way down and back, under a skip and not.
        "{rt|+XX<|d?r|i|}|&|&i,,,,,,[&i,,,,,,i-rxxd]|:",    // the recursion workload's shape
        "{rt|+XX<|d?r|i|}&i,,,,,,[|&|&i,,,,,,i-rxx|:x|d]",  // a known cell passed in
        "{rd?r}|&|&i,,,,,,[&i,,,,,,i-r|i|xxd]|:",           // one the callee never touched
        "{rd?r|i|}|&|&i,,,,,,[&i,,,,,,i-rxxd]|:",           // and wanted after a skipped call
        "{rd?r|+X&i,|}|&|&i,,,,,,[&i,,,,,,i-r|:|xxd]",      // a known cell passed back
        "{rd?r|&i,+XX|}|&|&i,,,,,,[&i,,,,,,i-r|:|xxd]",     // and one in another register
        "{r|:|d?r}&i,,,,,,[&i,,,,,,i-rxxd]",                // a stack with no cell to pass
        "{r|@|d?r|@i@|}|&&|&i,,,,,,[&i,,,,,,i-rxxd]|:",     // the second cell, under the passed one
    };
    const std::vector<TSetup> setups = {
        {.budget = 7, .maxSteps = 20'000},
        {.budget = 13},
        {.budget = 997},
        {.maxSteps = 3001},
        {.maxSteps = 4567},
        {.maxDepth = 31},
        {.maxDepth = 32},
        {.maxDepth = 33},
        {.budget = 101, .memoryLimit = 1 << 10},
        {.budget = 101, .sinkLimit = 40},
    };
    int ran = 0;
    for (const std::string& code : programs) {
        for (const TSetup& setup : setups) {
            SCOPED_TRACE(code + " budget " + std::to_string(setup.budget) + " max steps " +
                         std::to_string(setup.maxSteps) + " memory " +
                         std::to_string(setup.memoryLimit) + " depth " +
                         std::to_string(setup.maxDepth) + " sink " +
                         std::to_string(setup.sinkLimit));
            ran += ExpectSame(code, setup) ? 1 : 0;
        }
    }
    if (HaveNativeTier()) {
        EXPECT_GT(ran, static_cast<int>(programs.size() * setups.size() / 2));
    }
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

// A round that moves one stack's top (here stack 1's, a cell a round, up
// or down) keeps the other stack's top cells in registers from round to
// round; the moving stack's cells go to memory at each back edge and its
// pushes check their room one by one. Checked against the reference where
// the moving stack runs out of room or of cells and where the kept stack
// loses a cell at its bottom each round ("sx").
TEST(NativeTest, ADriftingStackLeavesTheOtherInRegisters) {
    const std::vector<std::string> programs = {
        " [|s@%tx|&=XX@$+XXsd]:|:",  // the prime workload's rounds
        " [|&|d]",                   // stack 1 up a cell a round
        " [|x|d]",                   // and down, to no cells
        " [|&&$|d]",                 // room made below by step
        " [sx|&|d]:",                // the kept stack's count falls
        " [@|s|@d]:",                // "s" moves stack 1's bottom cell up
    };
    std::vector<Cell> many(40, 3);
    many.push_back(30);
    const std::vector<TSetup> setups = {
        {.stack0 = many, .stack1 = {2, 3, 5, 7, 11, 77}},
        {.stack0 = many, .stack1 = {2, 3, 5, 7, 11, 77}, .budget = 7},
        {.stack0 = many, .stack1 = {2, 3, 5, 7, 11, 77}, .memoryLimit = 160},
        {.stack0 = many, .stack1 = {2, 3, 5, 7, 11, 77}, .memoryLimit = 160, .nativeAfter = 1},
        {.stack0 = many, .stack1 = {2, 3, 5, 7, 11, 77}, .maxSteps = 77, .nativeAfter = 3},
    };
    for (const std::string& code : programs) {
        int ran = 0;
        for (const TSetup& setup : setups) {
            SCOPED_TRACE(code + " budget " + std::to_string(setup.budget) + " memory " +
                         std::to_string(setup.memoryLimit));
            ran += ExpectSame(code, setup) ? 1 : 0;
        }
        EXPECT_EQ(ran > 0, HaveNativeTier()) << code;
    }
    // The plan: the head keeps stack 0's cells, none of stack 1's.
    TMachine machine;
    for (const Cell c : many) machine.Stack0().PushTop(c);
    for (const Cell c : {2, 3, 5, 7, 11, 77}) machine.Stack1().PushTop(c);
    const auto buffer = std::make_shared<TCodeBuffer>(programs[0]);
    const TCodeView code{buffer.get(), 0, buffer->Length()};
    const std::optional<TRegion> region =
        PlanRegion(machine, code, kMainProgram, 1, code.Partner(1), /*cache=*/true);
    ASSERT_TRUE(region.has_value());
    const TSegment& head = region->points[static_cast<size_t>(region->root.head)];
    EXPECT_TRUE(head.cached);
    EXPECT_EQ(head.deep[0], 2);
    EXPECT_FALSE(head.drifts[0]);
    EXPECT_TRUE(head.drifts[1]);
    EXPECT_TRUE(head.riseByStep[1] && !head.riseByStep[0]);
}

// Definitions in a round leave its cells in registers, and only the last
// of a straight run is stored (at the back edge, or by the exit taken):
// every way out mid-round, after one definition and before the next,
// leaves the reference's table and last definition, with its step.
TEST(NativeTest, DefinitionsInRoundsKeepTheirCells) {
    struct TCase {
        std::string code;
        TSetup setup;
    };
    std::vector<Cell> many(40, 3);
    const std::vector<TCase> cases = {
        // The macro workload's rounds: two definitions a round.
        {" [{a@+X<@}ad{a@-X<@}ad]", {.stack0 = {0, 300}}},
        {" [{a@+X<@}ad{a@-X<@}ad]", {.stack0 = {0, 300}, .budget = 1}},
        {" [{a@+X<@}ad{a@-X<@}ad]", {.stack0 = {0, 300}, .budget = 7}},
        {" [{a@+X<@}ad{a@-X<@}ad]", {.stack0 = {0, 300}, .maxSteps = 2001}},
        // Division by zero between the two definitions of a round.
        {" [{ai}@d@%x{bi}]", {.stack0 = {7, 60}}},
        {" [{ai}@d@%x{bi}]", {.stack0 = {7, 60}, .budget = 3}},
        // Out of room on the drifting stack between them.
        {" [{ai}|&|{bi}d]", {.stack0 = {0, 900}, .memoryLimit = 400}},
        {" [{ai}|&|{bi}d]", {.stack0 = many, .stack1 = many, .memoryLimit = 300}},
        // A definition under a skip: stored on the way it ran.
        {" [{ai}@d!{bi}@d]", {.stack0 = {3, 50}, .budget = 5}},
        {" [{ai}@d!{bi}@d]", {.stack0 = {3, 50}, .maxSteps = 200}},
        // Output refused after a definition.
        {" [{ai}:{bi}d]", {.stack0 = {0, 90}, .sinkLimit = 20}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.code + " budget " + std::to_string(c.setup.budget) + " memory " +
                     std::to_string(c.setup.memoryLimit));
        // Slices of one step never reach machine code.
        EXPECT_EQ(ExpectSame(c.code, c.setup), HaveNativeTier() && c.setup.budget > 1);
    }
    // The plan keeps the round's cells.
    TMachine machine;
    for (const Cell v : {0, 300}) machine.Stack0().PushTop(v);
    const auto buffer = std::make_shared<TCodeBuffer>(cases[0].code);
    const TCodeView code{buffer.get(), 0, buffer->Length()};
    const std::optional<TRegion> region =
        PlanRegion(machine, code, kMainProgram, 1, code.Partner(1), /*cache=*/true);
    ASSERT_TRUE(region.has_value());
    EXPECT_TRUE(region->points[static_cast<size_t>(region->root.head)].cached);
}

// A cell "$" puts at the bottom stays in its register for an "s" that
// takes it back, unless the count may have come down to it in between
// (drops to the bottom and pushes again leave another cell there), a skip
// stands between, or another bottom move does.
TEST(NativeTest, BottomCellKeptForTheMoveBack) {
    const std::vector<std::string> programs = {
        " [$+XXsd]",    // the prime workload's: the count stays above it
        " [$X&s@x]",    // a drop, still above it
        " [$@s]",       //
        " [$xx&&&s]",   // down to it and up again: from memory
        " [$x&&s@x]",   //
        " [$$ss]",      // the second "$" is the one kept
        " [$|&s|s]",    // "s" on the other stack first
        " [$?xsd]",     // a skip between
        " [$+XXs$sd]",  // twice a round
        // Five cells: drops that take the cell "$" put there, then pushes
        // that make "s" sure of three.
        " [$xxxxx&&&s@x&&&i]",
        " [$XXXX&&s@x&&&i]",
    };
    std::vector<Cell> many(20, 5);
    many.push_back(9);
    const std::vector<TSetup> setups = {
        {.stack0 = many, .stack1 = {7, 8, 9}, .maxSteps = 3000},
        {.stack0 = {1, 2, 3, 9}, .stack1 = {7, 8, 9}, .maxSteps = 3000},
        {.stack0 = {1, 2, 3, 4, 9}, .stack1 = {7, 8, 9}, .maxSteps = 3000},
        {.stack0 = {4, 5, 9}, .stack1 = {7, 8}, .maxSteps = 3000},
        {.stack0 = {5, 9}, .stack1 = {7}, .maxSteps = 3000},
        {.stack0 = many, .stack1 = {7, 8, 9}, .budget = 7, .maxSteps = 3000},
        {.stack0 = many, .stack1 = {7, 8, 9}, .maxSteps = 3000, .memoryLimit = 120},
    };
    for (const std::string& code : programs) {
        int ran = 0;
        for (const TSetup& setup : setups) {
            SCOPED_TRACE(code + " cells " + std::to_string(setup.stack0.size()) + " budget " +
                         std::to_string(setup.budget));
            ran += ExpectSame(code, setup) ? 1 : 0;
        }
        EXPECT_EQ(ran > 0, HaveNativeTier()) << code;
    }
}

// On a stack of three cells or fewer the plan goes by the count: "s" on
// two swaps in place, "$" keeps every cell in registers, and a command
// short of cells runs by the missing-cell rules. The count is the root
// head's, checked exactly there and at each function's entry: here loops
// entered with other counts each time, a long body (a function) called
// with two cells and with one, from under a skip, from itself, inner loops,
// and samples that plan the region deep inside a round.
TEST(NativeTest, PlansByTheCountOfASmallStack) {
    std::string unit;  // two cells turned about; on one, "s" does nothing
    for (int k = 0; k < 30; ++k) unit += "+X<$+Xs@i@";
    std::string lone;  // the same on one cell
    for (int k = 0; k < 30; ++k) lone += "<$is,";
    const std::vector<std::string> programs = {
        "{M" + unit + "}&i&ii|&i,,,,,,[|M|d]|:x:",    // the long_macro shape
        "{M" + lone + "}&i|&i,,,,,,[|M|d]|:",          // one cell
        "|&i,,,,[|&i,,,,,,[d$s]x&|d]",                 // entered with a cell more each time
        "{M" + lone + "}&i&ii|&i,,,,,[|MxM&|d]|:x:",   // called on two cells and on one
        "{M" + unit + "}&i&ii|&i,,,,,[|?M|d]|:x:",      // a call that may be skipped
        "{r$s@d?r}&i,,,,,[&i,,,,rxd]:",                // recursion on a small stack
        "&i,,,,,,[&&i$s$sxxd]:",                       // in a cached round
        // Inner loops go by the count their outer round enters them with;
        // commands short of cells follow the missing-cell rules.
        "|&d[|&d[@d]x|d]",                              // '@' on one cell
        "|&d[|&d[d]xx|d]",                              // 'x' on none
        "|&i,,,,,,[t|=:x+:x%:x/:x-:x*:x>:xx+:x=:x>:x*:x&i+:x%:xX@x@X<iqdx|d]",  // one, none
    };
    const std::vector<TSetup> setups = {
        {},
        {.budget = 7},
        {.memoryLimit = 96},
        {.maxSteps = 5000, .nativeAfter = kNativeByHeat, .sampleSteps = 5},
        {.budget = 13, .nativeAfter = kNativeByHeat, .sampleSteps = 17},
    };
    for (const std::string& code : programs) {
        int ran = 0;
        for (TSetup setup : setups) {
            if (setup.maxSteps == 0) setup.maxSteps = 200'000;
            SCOPED_TRACE(code.substr(0, 50) + " budget " + std::to_string(setup.budget) +
                         " memory " + std::to_string(setup.memoryLimit) + " sample " +
                         std::to_string(setup.sampleSteps));
            ran += ExpectSame(code, setup) ? 1 : 0;
        }
        EXPECT_EQ(ran > 0, HaveNativeTier()) << code.substr(0, 50);
    }
    // The plan of the first: the body's "s" swaps, its entry is checked for
    // two cells exactly.
    TMachine machine;
    machine.Stack0().PushTop(1);
    machine.Stack0().PushTop(2);
    machine.Stack1().PushTop(6);
    machine.SwitchMode();
    const auto buffer = std::make_shared<TCodeBuffer>(programs[0]);
    const TCodeView code{buffer.get(), 0, buffer->Length()};
    int64_t open = 0;
    while (code.At(open) != '[') ++open;
    for (int64_t p = 0; p < open; ++p) {
        if (code.At(p) == '{') machine.DefineMacro('M', {buffer.get(), p + 2, code.Partner(p) - p - 2});
    }
    const std::optional<TRegion> region =
        PlanRegion(machine, code, kMainProgram, open, code.Partner(open), /*cache=*/true);
    ASSERT_TRUE(region.has_value());
    ASSERT_EQ(region->functions.size(), 1u);
    const TSegment& entry = region->points[static_cast<size_t>(region->functions[0].entry)];
    EXPECT_TRUE(entry.exactUsed[1]);
    EXPECT_EQ(entry.exact[1], 2);
    int swaps = 0;
    for (const TItem& item : region->functions[0].body) swaps += item.op == TOp::BottomToTop && item.exact == 2;
    EXPECT_EQ(swaps, 30);
    EXPECT_FALSE(CountsDiffer(*region, 1, 2));
    EXPECT_TRUE(CountsDiffer(*region, 1, 3));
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

// Every cell's decimal form as machine code makes it, by the thousand into
// a buffer that fills at every offset of a number, and refused there too.
TEST(NativeTest, EveryNumberIsWrittenAsTheInterpreterWritesIt) {
    const std::string code = "&d[:&i,,,,,;xd]:";
    for (const size_t limit : {size_t{0}, size_t{65536 * 3 + 2}, size_t{300001}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        EXPECT_EQ(ExpectSame(code, {.maxSteps = 10'000'000, .sinkLimit = limit}),
                  HaveNativeTier());
    }
    ExpectSame(code, {.budget = 99'991});
}

// ":|;" runs as one write: a number ends where the buffer does (after the
// text, 10921 lines of six bytes and one number) or crosses its end, and the
// sink refuses the buffer there: at the number or at the character, as in
// the interpreter; line feeds plain and expanded, and a character of two
// bytes.
TEST(NativeTest, ANumberAndACharacterFromTheOtherStack) {
    const std::vector<std::string> programs = {
        "|&i,,,,,|&d[:|;|d]:",
        "\"abcde\"|&i,,,,,|&d[:|;|d]",
        "|&i,,i,|&i,,,,,,,,,,,,[:|;|d]",
        "|&i,,,,,,,|&i,,,,,,,,,,[:|;|d]",
    };
    const std::vector<TSetup> setups = {
        {},
        {.maxSteps = 10'000'000, .sinkLimit = 1},
        {.maxSteps = 10'000'000, .sinkLimit = 65536 * 2},
        {.budget = 9'973},
        {.maxSteps = 100'003},
        {.expandLineFeeds = true},
        {.maxSteps = 10'000'000, .sinkLimit = 65536, .expandLineFeeds = true},
    };
    bool ran = false;
    for (const std::string& code : programs) {
        for (size_t k = 0; k < setups.size(); ++k) {
            SCOPED_TRACE(code + " setup " + std::to_string(k));
            ran = ExpectSame(code, setups[k]) || ran;
        }
    }
    EXPECT_EQ(ran, HaveNativeTier());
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
    uint64_t compiles;
    uint64_t tries;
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
    return {run.Result(), run.NativeEntries(), run.NativeCompiles(), run.NativeCompileTries()};
}

// Every loop of a macro body shares the body's form with the program, and
// its machine code is found by the absolute position of its opening
// bracket. Code filed by the position in the body instead was never found
// again, or, where that number was the absolute position of another loop
// of the same body (a definition at the start of the program), ran that
// other loop's rounds: wrong bytes, endless runs and steps past the limit.
// Each program runs as written and with blanks before it, compiled by heat
// as the command line compiles (samples of the default interval, and a few
// steps apart) and by back jumps, to step limits before, inside and after
// the first compiled rounds.
TEST(NativeTest, LoopsInMacroBodiesWhereverTheDefinitionStands) {
    struct TCase {
        std::string code;
        uint64_t steps;  // a limit well into the compiled rounds
    };
    const std::vector<TCase> cases = {
        {"{P[d[n;]d]}&iP", 300'000},                // an inner loop that writes
        {"{P[|[d:]ii|d]}|&ii|&dP", 400'000},        // writes numbers, ends by itself
        {"{Z[i[x]d]}&dZ\"end\"", 300'000},          // an inner loop never entered
        {"{Z{}{}&i[&d.()>||]d]}Z", 300'000},        // definitions before the loop
        {"{M&i[&[]:i]}M", 300'000},                 // writes without end
        {"{h&i[!(\"a\")]}h", 400'000},              // a skip over an inner loop
        {"&i[{fd}s{a[|&iii.d&i[|\"\"|d]d]}a", 300'000},  // defined inside a loop
        {"{a&i,,[d]x}&i,,,,,,[ad]:", 300'000},      // called from a hot loop
    };
    // The default interval compiles at the fourth sample, 4 * 65,536 steps.
    const uint64_t compiled = 4 * 65'536;
    int ran = 0;
    for (const TCase& c : cases) {
        for (const char* blanks : {"", " ", "  ", "   "}) {
            const std::string code = std::string(blanks) + c.code;
            std::vector<TSetup> setups;
            for (const uint64_t limit : {compiled - 3, compiled + 1, compiled + 7, compiled + 130,
                                         c.steps}) {
                setups.push_back({.maxSteps = limit, .nativeAfter = kNativeByHeat});
            }
            for (const uint64_t limit : {uint64_t{200}, uint64_t{263}, uint64_t{2'001}, c.steps}) {
                setups.push_back(
                    {.maxSteps = limit, .nativeAfter = kNativeByHeat, .sampleSteps = 16});
                setups.push_back({.maxSteps = limit, .nativeAfter = 0});
            }
            // Paused and resumed inside compiled rounds: the steps add up.
            setups.push_back({.budget = 65'537, .maxSteps = c.steps, .nativeAfter = kNativeByHeat});
            for (const TSetup& setup : setups) {
                SCOPED_TRACE("'" + code + "' max steps " + std::to_string(setup.maxSteps) +
                             " after " + std::to_string(setup.nativeAfter) + " samples " +
                             std::to_string(setup.sampleSteps) + " budget " +
                             std::to_string(setup.budget));
                ran += ExpectSame(code, setup) ? 1 : 0;
            }
        }
    }
    if (HaveNativeTier()) {
        EXPECT_GT(ran, static_cast<int>(cases.size()));
    }
}

// A body called from inside another (here "b", from "L", from "\xff")
// redefines the outer one, which goes on in its new text when the calls
// return: the region must not go on in the old. The jump back of the last
// "]" lands in a definition's text, so the loop runs as the program.
TEST(NativeTest, ADefinitionReplacesABodyThatIsStillRunning) {
    const std::string code = "{Lb}`{b{~{[}}{\xff}}{\xffL[]}\xff]";
    for (const uint32_t after : {0u, 1u, kNativeByHeat}) {
        SCOPED_TRACE("after " + std::to_string(after));
        ExpectSame(code, {.maxSteps = 20'000, .input = "\xff\xff{", .nativeAfter = after,
                          .sampleSteps = 16});
        ExpectSame("  " + code, {.budget = 7, .maxSteps = 5'000, .input = "\xff\xff{",
                                 .nativeAfter = after, .sampleSteps = 16});
    }
}

// A loop in a macro body, compiled once, is entered again and again by that
// one compile, wherever the body stands: here at each of 100 calls from
// straight-line code, which no region holds.
TEST(NativeTest, AMacroBodysLoopIsCompiledOnce) {
    if (!HaveNativeTier()) GTEST_SKIP() << "no native tier in this build";
    for (const char* blanks : {"", "  "}) {
        const std::string code = std::string(blanks) + "{P&i,,,,,,,,,,,,,,,[d]x}" + std::string(100, 'P');
        SCOPED_TRACE(code.substr(0, 30));
        const TNativeUse use = UseOf(code, 0);
        EXPECT_EQ(use.result.stop, TStop::End);
        EXPECT_GT(use.entries, 90u);
        EXPECT_LE(use.compiles, 2u);
    }
}

// Breakpoints stop the run where the step-at-a-time loop stops, whichever
// regions are compiled around them: no region holds one, code made before
// one was set is dropped, and loops without one keep their machine code.
TEST(NativeTest, BreakpointsStopWhereTheReferenceDoes) {
    if (!HaveNativeTier()) GTEST_SKIP() << "no native tier in this build";
    using TKind = TBreakCondition::TKind;
    const TBreakCondition always{};
    const std::string twoLoops = "&i,,,,,,,,,,,,,,[d]&i,,,,,,,,,,,[d]";  // 16384 rounds, then 2048
    const std::string called = "{Pd}&i,,,,,,,,,,,,,,[P]";             // the body runs each round
    struct TCase {
        const char* what;
        std::string code;
        std::vector<std::pair<int64_t, TBreakCondition>> breakpoints;
        uint64_t breakFrom;
        bool codeRuns;  // machine code runs with the breakpoints set
    };
    const TCase cases[] = {
        {"after the hot loop", twoLoops, {{19, always}}, 0, true},
        {"on the next loop's closing bracket", twoLoops, {{34, {TKind::StepsAtLeast, 40000}}}, 0, true},
        {"in the hot loop, late", twoLoops, {{17, {TKind::StepsAtLeast, 30000}}}, 0, true},
        {"on the hot loop's opening bracket", twoLoops, {{16, {TKind::TopEquals, 9}}}, 0, true},
        {"in a body the loop calls", called, {{2, {TKind::TopEquals, 7}}}, 0, false},
        {"set while the loop runs as code", twoLoops, {{17, {TKind::StepsAtLeast, 30000}}}, 10000,
         true},
        {"in a called body, set while it runs as code", called, {{2, {TKind::TopEquals, 100}}},
         20000, true},
    };
    // By back jumps, and by heat as the command line and the page compile.
    const TSetup ways[] = {{.budget = 1000, .nativeAfter = 3},
                           {.budget = 1000, .nativeAfter = kNativeByHeat, .sampleSteps = 256}};
    for (const TCase& c : cases) {
        for (const TSetup& way : ways) {
            SCOPED_TRACE(std::string(c.what) + (way.nativeAfter == kNativeByHeat ? ", by heat" : ""));
            TSetup setup = way;
            setup.breakpoints = c.breakpoints;
            setup.breakFrom = c.breakFrom;
            const bool ran = ExpectSame(c.code, setup);
            const TTrace trace = duostack::Run(c.code, setup, false);
            if (c.codeRuns) {
                EXPECT_TRUE(ran);
                // Code made with breakpoints set stays found: a loop is not
                // compiled again at every entry.
                EXPECT_LE(trace.nativeCompiles, 4u);
            }
            EXPECT_TRUE(std::any_of(trace.pauses.begin(), trace.pauses.end(), [](const TPause& p) {
                return p.status == TRunStatus::Breakpoint;
            })) << "the breakpoint was never met";
        }
    }
}

// No page is writable and executable at once while machine code runs. The
// code writes into the console's buffer and calls the console when it is
// full, so the sink looks at every mapping of the process from inside the
// compiled rounds, and once more between the run's slices.
TEST(NativeTest, NoMappingIsWritableAndExecutable) {
    if (!HaveNativeTier()) GTEST_SKIP() << "no native tier in this build";
    struct TMapsSink final : TByteSink {
        const TRun* run = nullptr;
        int looks = 0, whileCodeRan = 0;
        std::vector<std::string> writableAndExecutable;
        void Look() {
#ifdef _WIN32
            // The whole address space, region by region.
            ++looks;
            MEMORY_BASIC_INFORMATION info;
            for (const char* at = nullptr;
                 ::VirtualQuery(at, &info, sizeof info) == sizeof info;
                 at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
                const DWORD p = info.Protect & 0xFF;
                if (info.State == MEM_COMMIT &&
                    (p == PAGE_EXECUTE_READWRITE || p == PAGE_EXECUTE_WRITECOPY)) {
                    writableAndExecutable.push_back(std::to_string(reinterpret_cast<uintptr_t>(at)));
                }
            }
#else
            std::ifstream maps("/proc/self/maps");
            ASSERT_TRUE(maps) << "no /proc/self/maps";
            ++looks;
            for (std::string line; std::getline(maps, line);) {
                // address perms offset dev inode path; perms as "rwxp"
                const size_t space = line.find(' ');
                const std::string perms = line.substr(space + 1, 4);
                if (perms[1] == 'w' && perms[2] == 'x') writableAndExecutable.push_back(line);
            }
#endif
        }
        bool Write(const uint8_t*, size_t) override {
            if (run != nullptr && run->NativeCodeBytes() > 0) ++whileCodeRan;
            Look();
            return true;
        }
    } sink;
    TMachine machine;
    TStringSource source;
    TConsole console(source, sink, {.expandLineFeeds = false});
    TRunOptions options;
    options.nativeAfter = 0;
    // Numbers from 32,768 down: some 190 KB, several buffers full.
    TRun run(machine, console, std::make_shared<TCodeBuffer>("&i,,,,,,,,,,,,,,,[:d]"), options);
    sink.run = &run;
    while (run.Resume(100'000) == TRunStatus::BudgetSpent) sink.Look();
    console.Flush();
    EXPECT_EQ(run.Result().stop, TStop::End);
    EXPECT_GT(run.NativeEntries(), 0u);
    EXPECT_GE(sink.whileCodeRan, 2) << "the sink was not called while compiled code existed";
    EXPECT_GT(sink.looks, sink.whileCodeRan);
    EXPECT_TRUE(sink.writableAndExecutable.empty()) << sink.writableAndExecutable.front();
}

// A loop whose last block also checked the cells the code after the loop
// needs, which its one cell never has, ran every round step by step.
TEST(NativeTest, ALoopsRoundsAreCheckedForWhatTheyRun) {
    const std::string code = "|&d[|&d[d]xx|d]";
    ExpectSame(code, {.maxSteps = 200'000});
    EXPECT_EQ(UseOf(code, 2'000'000).entries > 0, HaveNativeTier());
}

// "s" that must move a cell reads the bottom from memory, so every cell
// the model holds in registers must stand above it: here the loop's first
// cell, pushed and not yet stored, is the bottom by the fourth "s", and the
// memory under it holds the 5 pushed and dropped before the loop.
TEST(NativeTest, BottomToTopReadsNoCellNotYetStored) {
    ExpectSame("&&&i,,i,i&iiiiix[&sssssi&ix]", {.maxSteps = 5000});
    ExpectSame("&&&i,,i,i&iiiiix[&ssssssi&i,,,,ix]", {.maxSteps = 5000, .nativeAfter = 1});
}

// Outside cached loops a push checks its room unless a check no lower
// came before it on every path since the top or the room last changed.
// Stack 1 fills up a cell a round ("t"), so that each push here meets a
// full store in some round, after checks at other heights and room made
// at the bottom ("$").
TEST(NativeTest, PushesCheckRoomNotKnownBeforeThem) {
    for (const std::string code :
         {"&i,,,,,,[t|&&xx&&&xxx|d]", "&i,,,,,,[t|&&&xxx&&xx&|d]", "&i,,,,,,[t|&&xx$&&&xxx|d]",
          "{a&x}&i,,,,,,[t|&&xxa&&&|d]", "&i,,,,,,[t|&&xx?i&&&xxx|d]"}) {
        for (size_t cells = 0; cells < 4; ++cells) {
            SCOPED_TRACE(code + " cells " + std::to_string(cells));
            EXPECT_EQ(ExpectSame(code, {.stack1 = std::vector<Cell>(cells, 1)}), HaveNativeTier());
            ExpectSame(code, {.stack1 = std::vector<Cell>(cells, 1), .memoryLimit = 200});
        }
    }
    // "$" makes room at the bottom before it takes the top cell: the push
    // after it, at the Top register's own height, checks too.
    ExpectSame("&i[${L[]}&d]", {.maxSteps = 20000, .memoryLimit = 1024, .nativeAfter = 3});
    ExpectSame("&i[$&d]", {.maxSteps = 20000, .memoryLimit = 1024, .nativeAfter = 3});
}

// A skip over an inner loop's closing bracket leaves the loop, its cells in
// memory, for what follows it in the region: here "!" skips the "]" of
// "[!]" and "@" then swaps the cells it left.
TEST(NativeTest, SkippedClosingBracketOfAnInnerLoop) {
    for (const uint32_t after : {0u, 1u, 2u, 3u}) {
        ExpectSame("&i[|[%]|tx|[!]@|%d]",
                   {.maxSteps = 20'000, .memoryLimit = 2048, .maxDepth = 6, .nativeAfter = after});
    }
}

// A read whose cell finds no room stops the run out of memory with the
// read counted once.
TEST(NativeTest, ReadWithoutRoomForItsCell) {
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += "a\n";
    for (const uint32_t after : {0u, 1u, 2u, 3u}) {
        ExpectSame("&i[`i]", {.memoryLimit = 32, .input = lines, .nativeAfter = after});
    }
}

// The closing bracket of the outer loop pairs with the first bracket of
// L's text, so its back jump runs that text as the program: the loop
// "[@d]" in it runs both as the program and as L's body, and machine code
// made for one must not place the run in the other.
TEST(NativeTest, OneTextRunAsTheProgramAndAsAMacroBody) {
    const std::string code = "&&iii.,,,,iii&iiii,,[{L[.,,,,,,[@d]}&ii,,Lxd]";
    for (const uint64_t budget : std::vector<uint64_t>{3, 7, 50, kNoBudget}) {
        ExpectSame(code, {.budget = budget, .maxSteps = 20'000});
    }
}

// A skip passes over an opening quote alone: the text after it runs as
// code, here a "!" that skips the closing quote.
TEST(NativeTest, SkipOverAnOpeningQuote) {
    for (const uint32_t after : {0u, 1u, 3u}) {
        ExpectSame("&i[f!\"!\"]", {.maxSteps = 20'000, .nativeAfter = after});
    }
}

// By heat, the run goes between the loop with the tier's hooks and the
// one without (no loop has code, or none is left): the same as the
// reference at every pause, in slices or in one go.
TEST(NativeTest, ByHeatTheRunMovesBetweenTheLoops) {
    std::string distinct;
    for (int i = 0; i < 300; ++i) distinct += "&,i,,,,i,,,i,,[d]x";
    const std::string failing = "|&d[|&d[@d]x|d]";
    const std::string recursion = "{rt|+XX<|d?r|i|}|&|&i,,,,,,,,,,[&i,,,,,,,rxd]|:";
    for (const std::string& code : {failing, distinct, recursion}) {
        int ran = 0;
        for (const uint64_t budget : {kNoBudget, uint64_t{100'003}, uint64_t{65'536}}) {
            SCOPED_TRACE(code.substr(0, 40) + " budget " + std::to_string(budget));
            const TSetup setup = {
                .budget = budget, .maxSteps = 3'000'000, .nativeAfter = kNativeByHeat};
            ran += ExpectSame(code, setup) ? 1 : 0;
        }
        // Distinct loops are each too brief to compile; the others are hot.
        EXPECT_EQ(ran > 0, HaveNativeTier() && code != distinct) << code.substr(0, 40);
    }
}

// Programs that once ran slower as built than with the interpreter alone:
// machine code that keeps being left at its first check, compiles that
// cost more than the rounds they serve, code compiled again every round.
// With the loops found hot by the time spent in them (the default), the
// tier must give up on each, or not start.
TEST(NativeTest, CodeThatDoesNotPayIsLeftToTheInterpreter) {
    struct TCase {
        std::string what, code;
        uint64_t steps, maxEntries, maxCompiles, maxTries;
    };
    std::string distinct;  // many loops, each hot too briefly to pay
    for (int i = 0; i < 2000; ++i) distinct += "&,i,,,,i,,,i,,[d]x";
    // A definition each round, its text cut by the loop's closing bracket:
    // a region too large to make, under a table that is new at every
    // sample. Each try costs milliseconds of lowering.
    const std::string unmakeable =
        "&ii[&iiiiiiii[d{" + std::string(11, '\xff') + "h" + std::string(62, '\xff') + "x]\x15..d}d]";
    const std::vector<TCase> cases = {
        // On one cell '@' does nothing, yet the code's check wants two.
        {"a check that always fails", "|&d[|&d[@d]x|d]", 50'000'000, 1000, 8, 64},
        {"distinct loops", distinct, 0, 0, 0, 0},
        {"the set of macros changed every round",
         "|&,i,i,i,,i,,i,,,i,i,,,,[|{b}{bi}&,i,,,,,,i,i,,i,,[d]x|d]", 50'000'000, 10'000, 8, 64},
        {"a region that cannot be made, tried again at every sample", unmakeable, 20'000'000, 0,
         0, 12},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TNativeUse use = UseOf(c.code, c.steps);
        EXPECT_LE(use.entries, c.maxEntries);
        EXPECT_LE(use.compiles, c.maxCompiles);
        EXPECT_LE(use.tries, c.maxTries);
    }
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
