// Differential fuzzing of the engine: the compiled loop, alone and with hot
// loops in machine code, against the step-at-a-time loop that defines
// behaviour, and a run sliced into budgets, fed its input while it waits and
// paused by breakpoints, against the same run in one go.
//
// Input layout: SOURCE 0 STDIN [0 CHOICES]
//   SOURCE   the program, loaded as the host loads it (bytes 0, 10, 13 dropped)
//   STDIN    standard input, up to the second byte 0 or the end; it holds no
//            byte 0, which would end a line just as a 10 does
//   CHOICES  any bytes: the limits, the budgets, where input arrives, the
//            breakpoints. When they run out, choices go on from a generator
//            seeded by the whole input, so the seed corpus of run_fuzzer
//            (SOURCE 0 STDIN) works unchanged.
//
// Every run below is made once per tier (kTiers), each on its own machine:
// the reference loop, the compiled loop alone, and the compiled loop with a
// native tier that compiles a loop after a chosen, mostly tiny, number of
// back jumps, or by heat with samples a few steps apart. Each tier must do
// what the reference does:
//   1. in one go, all input up front: the same output, state and stop;
//   2. in lockstep, sliced into budgets (0, 1, a few, around a block, many,
//      no limit), input supplied a line at a time when they wait and now and
//      then when nobody asked, breakpoints and pause conditions set and
//      cleared between slices: the same at every pause, and at the end the
//      same as run 1;
//   3. in one go into a sink that refuses output past a chosen point, maybe
//      flushing at every line feed: the same as each other, and what got
//      through is the start of run 1's output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "run_limits.h"
#include "console/console.h"
#include "engine/run.h"
#include "engine/source.h"

namespace duostack {
namespace {

// The limits of run_fuzzer. Choices may make each of them small, so that
// every limit is met early and in the middle of folded code.
using namespace fuzz;
// A run sliced into budgets of 1 takes a Resume per step; this bounds the
// slices even when every choice says 0.
constexpr int kMaxSlices = 3 * kMaxSteps;
// A long run's least step limit: just before the default sample interval's
// compile point.
constexpr uint64_t kLongRunSteps = 4 * 65'536 - 4'096;

// Fuzzer-chosen bytes first, then a generator, so a short input still makes
// every choice and the fuzzer can steer the first ones.
class TChoices {
public:
    TChoices(std::string_view bytes, uint64_t seed) : _bytes(bytes), _state(seed) {}

    uint8_t Byte() {
        if (_next < _bytes.size()) return static_cast<uint8_t>(_bytes[_next++]);
        // splitmix64
        uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint8_t>((z ^ (z >> 31)) >> 56);
    }
    uint32_t Word() { return static_cast<uint32_t>(Byte()) << 8 | Byte(); }

private:
    std::string_view _bytes;
    size_t _next = 0;
    uint64_t _state;
};

// The limits, and the options of the run and its console.
struct TLimits {
    uint64_t maxSteps = kMaxSteps;
    uint64_t maxDepth = kMaxDepth;
    size_t memoryLimit = kMemoryLimit;
    uint32_t nativeAfter = 0;
    uint64_t sampleSteps = 0;  // by heat: steps between samples
    int64_t coldFrom = kNever;
    bool expandLineFeeds = true;
};

TLimits PickLimits(TChoices& choices, TChoices& later) {
    TLimits limits;
    // A small step limit stops inside folded runs and blocks. The byte's
    // other bits pick when a loop is compiled, so that older seeds make the
    // same choices: mostly at once, so that loops of a few rounds and budgets
    // that end early meet machine code; now and then around and past the cap.
    const uint8_t b = choices.Byte();
    limits.nativeAfter = b >= 0xF0 ? 16 + 8 * ((b >> 2) % 4) : (b >> 2) % 4;
    if (b % 4 == 0) limits.maxSteps = 1 + choices.Byte();
    // Likewise, one in four: line feeds written as they are (the host's
    // plain output), which go into the buffer the way other bytes do. The
    // bits are those the older seeds leave at expanding.
    const uint8_t d = choices.Byte();
    limits.expandLineFeeds = (d & 0x0C) != 0x04;
    if (d % 4 == 0) limits.maxDepth = 1 + choices.Byte() % 8;
    // Half the runs decode code the first time it runs, as the command line
    // does for programs of their size; the others run code in single steps
    // the first time, as it does for large ones.
    limits.coldFrom = (d & 0x10) == 0 ? kNever : 0;
    // From 32 bytes up: the first store of a stack is 16 cells.
    if (choices.Byte() % 4 == 0) limits.memoryLimit = size_t{32} << (choices.Byte() % 9);
    // One in four: loops compiled by heat, as the command line compiles
    // them, with samples a few steps apart so that loops turn hot here.
    const uint8_t h = choices.Byte();
    if (h % 4 == 0) {
        limits.nativeAfter = kNativeByHeat;
        limits.sampleSteps = uint64_t{8} << ((h >> 2) % 6);
    }
    // One in 32: a long run, compiled by heat at the command line's sample
    // interval (0: the default, a compile after 262,144 steps) or a shorter
    // one, with a step limit anywhere from just before that compile point
    // to about a million steps past it. The short runs above compile early
    // and stop soon after; only these stop inside rounds that machine code
    // has run for long, where a miscount or a region entered for the wrong
    // loop shows.
    // (These choices, like the source's place, come from `later`, which
    // the input's bytes do not steer, so that every older seed keeps the
    // choices it was written for.)
    const uint8_t l = later.Byte();
    if (l % 32 == 0) {
        limits.nativeAfter = kNativeByHeat;
        limits.sampleSteps = (l & 0x20) == 0 ? 0 : uint64_t{4096} << ((l >> 6) % 4);
        limits.maxSteps = kLongRunSteps + (uint64_t{later.Word()} << 4);
        limits.memoryLimit = size_t{4} << 20;
    }
    return limits;
}

// Where definitions and loops stand in the source decides which positions
// of the buffer they share with others. One in eight programs gets one to
// three blanks in front, and one in eight has its first definition moved
// to the front (found by nesting braces in the bytes, as a scan would).
std::string PlaceSource(std::string_view source, TChoices& choices) {
    const uint8_t b = choices.Byte();
    if (b % 8 == 0) return std::string(1 + (b >> 3) % 3, ' ') + std::string(source);
    if (b % 8 == 1) {
        const size_t open = source.find('{');
        if (open == source.npos || open == 0) return std::string(source);
        int depth = 0;
        for (size_t i = open; i < source.size(); ++i) {
            if (source[i] == '{') ++depth;
            if (source[i] == '}' && --depth == 0) {
                std::string moved(source.substr(open, i + 1 - open));
                moved += source.substr(0, open);
                moved += source.substr(i + 1);
                return moved;
            }
        }
    }
    return std::string(source);
}

uint64_t PickBudget(TChoices& choices) {
    const uint8_t b = choices.Byte();
    const uint8_t k = b >> 4;
    switch (b & 15) {
        case 0: return 0;
        case 1:
        case 2:
        case 3: return 1;
        case 4:
        case 5:
        case 6:
        case 7: return 2 + k % 6;  // ends inside "iiii" and ",,,"
        case 8:
        case 9:
        case 10: return k * 2;
        case 11:
        case 12: return 32 + k * 4;  // around a block of 64 positions
        case 13:
        case 14: return 100 + k * 200;
        default: return k % 2 == 0 ? kNoBudget : kNoBudget - k;  // must not overflow
    }
}

// A refusing sink that may claim to be a terminal: the console then flushes
// at every line feed, so a refusal lands on ";" and on quotes in the middle
// of a block rather than only at input and at a full buffer.
class TRefusingSink final : public TByteSink {
public:
    TRefusingSink(size_t capacity, bool interactive) : _sink(capacity), _interactive(interactive) {}
    bool Write(const uint8_t* data, size_t size) override { return _sink.Write(data, size); }
    bool IsInteractive() const override { return _interactive; }
    const std::string& Bytes() const { return _sink.Bytes(); }

private:
    TLimitedSink _sink;
    bool _interactive;
};

// The ways a program runs; the first defines what the others must do.
struct TTier {
    const char* name;
    bool compiled;
    bool native;
};
constexpr TTier kTiers[] = {
    {"reference", false, false},
    {"compiled", true, false},
    {"native", true, true},
};

// One run with everything it needs, on its own machine.
struct TSession {
    TSession(const TLimits& limits, const std::shared_ptr<const TCodeBuffer>& program,
             const TTier& tier, std::unique_ptr<TByteSource> input, size_t capacity,
             bool interactive)
        : machine(TMachineOptions{limits.memoryLimit}),
          source(std::move(input)),
          sink(capacity, interactive),
          console(*source, sink,
                  TConsoleOptions{.expandLineFeeds = limits.expandLineFeeds,
                                  .maxLineLength = kMaxLineLength}),
          run(machine, console, program, Options(limits, tier)) {}

    static TRunOptions Options(const TLimits& limits, const TTier& tier) {
        TRunOptions options;
        options.maxSteps = limits.maxSteps;
        options.maxDepth = limits.maxDepth;
        options.compiled = tier.compiled;
        options.native = tier.native;
        options.nativeAfter = limits.nativeAfter;
        if (limits.sampleSteps != 0) options.sampleSteps = limits.sampleSteps;
        options.coldFrom = limits.coldFrom;
        return options;
    }

    TMachine machine;
    std::unique_ptr<TByteSource> source;
    TRefusingSink sink;
    TConsole console;
    TRun run;
};

const char* const kStatusNames[] = {"Ended", "Stopped", "WaitingForInput", "BudgetSpent",
                                    "Breakpoint"};

void AppendView(std::string& s, const char* name, const TCodeView& view, const TCodeBuffer& program) {
    s += name;
    s += view.root == nullptr ? "=null" : view.root == &program ? "=program" : "=other";
    s += "+" + std::to_string(view.offset) + ":" + std::to_string(view.length);
}

void AppendCells(std::string& s, const char* name, const TCellStack& stack, bool full) {
    const int64_t n = stack.Count();
    s += std::string(" ") + name + "#" + std::to_string(n) + "[";
    // Between slices only the ends: the whole stack at every pause of a run
    // sliced into single steps would cost more than the run.
    const int64_t edge = full ? n : 8;
    for (int64_t i = 0; i < n; ++i) {
        if (i == edge && n > 2 * edge) {
            s += " ...";
            i = n - edge;
        }
        s += " " + std::to_string(stack.At(i));
    }
    s += " ]";
}

// Everything a program and a run can change, as text, so that a difference
// shows in the report of a failed comparison.
std::string Describe(TSession& session, bool full) {
    const TRun& run = session.run;
    const TMachine& m = session.machine;
    const TCodeBuffer& program = run.Program();
    std::string s = std::string("status=") + kStatusNames[static_cast<int>(run.Status())];
    s += " break=" + std::to_string(static_cast<int>(run.BreakReason()));
    s += " steps=" + std::to_string(run.Steps());
    s += " pos=" + std::to_string(run.Position());
    s += " macro=" + std::to_string(run.Macro());
    s += " depth=" + std::to_string(run.Depth()) + " ";
    AppendView(s, "code", run.Code(), program);
    s += " frames=[";
    for (const TFrame& f : run.Frames()) {
        s += " " + std::to_string(f.position) + "/" + std::to_string(f.macro) + "/" +
             std::to_string(f.invoker);
    }
    s += " ]";

    const TRunResult& r = run.Result();
    s += "\nresult: stop=" + std::to_string(static_cast<int>(r.stop));
    s += " sought=" + std::to_string(static_cast<int>(r.sought));
    s += " position=" + std::to_string(r.position);
    s += " macro=" + std::to_string(r.macro);
    s += " steps=" + std::to_string(r.steps) + " ";
    AppendView(s, "where", r.where, program);

    s += "\nmachine: mode=" + std::to_string(m.Mode());
    s += " skip=" + std::to_string(m.SkipNext());
    s += " raw=" + std::to_string(m.RawNext());
    AppendCells(s, "stack0", m.Stack0(), full);
    AppendCells(s, "stack1", m.Stack1(), full);
    s += "\nmacros:";
    for (int name = 0; name < 256; ++name) {
        const TCodeView& body = m.Macros().Entry(static_cast<uint8_t>(name));
        if (body.root == nullptr && body.offset == 0 && body.length == 0) continue;
        s += " " + std::to_string(name) + (m.Macros().IsDefined(static_cast<uint8_t>(name)) ? "" : "!");
        AppendView(s, "", body, program);
    }
    session.console.Flush();
    s += "\noutput: " + std::to_string(session.sink.Bytes().size()) + " bytes, write failed " +
         std::to_string(session.console.WriteFailed());
    if (full) s += "\n" + session.sink.Bytes();
    return s;
}

void ExpectSame(const std::string& a, const std::string& b, const char* what) {
    if (a == b) return;
    std::fprintf(stderr, "%s differ\n--- first:\n%s\n--- second:\n%s\n", what, a.c_str(), b.c_str());
    FUZZ_CHECK(a == b);
}

using TSessions = std::vector<std::unique_ptr<TSession>>;

// Every tier against the reference (the first session).
void ExpectTiersSame(const TSessions& sessions, bool full, const char* when) {
    const std::string expected = Describe(*sessions[0], full);
    for (size_t i = 1; i < sessions.size(); ++i) {
        const std::string what = std::string(kTiers[i].name) + " and reference runs " + when;
        ExpectSame(Describe(*sessions[i], full), expected, what.c_str());
    }
}

bool SameView(const TCodeView& a, const TCodeView& b) {
    return a.root == b.root && a.offset == b.offset && a.length == b.length;
}

bool IsRead(TOp op) { return op == TOp::ReadNumber || op == TOp::ReadCharacter; }

// What must hold whenever Resume has come back. `before` is the step count
// when it was called.
void CheckPause(const TSession& session, TRunStatus status, uint64_t before, uint64_t budget,
                const TLimits& limits) {
    const TRun& run = session.run;
    const TMachine& m = session.machine;
    FUZZ_CHECK(run.Status() == status);
    FUZZ_CHECK(run.Result().steps == run.Steps());
    FUZZ_CHECK(run.Steps() >= before);
    FUZZ_CHECK(run.Steps() - before <= budget);
    FUZZ_CHECK(run.Steps() <= limits.maxSteps);
    FUZZ_CHECK(m.Mode() <= 1);
    FUZZ_CHECK(run.Depth() <= limits.maxDepth);
    FUZZ_CHECK(run.Frames().size() == run.Depth());
    FUZZ_CHECK((run.Depth() == 0) == (run.Macro() == kMainProgram));
    FUZZ_CHECK(run.Macro() >= kMainProgram && run.Macro() <= 255);

    // The running code is the program or what the table holds for the
    // running macro now; each frame's invoker is the macro of the next one.
    const TCodeBuffer& program = run.Program();
    if (run.Macro() == kMainProgram) {
        FUZZ_CHECK(SameView(run.Code(), TCodeView{&program, 0, program.Length()}));
    } else if (status != TRunStatus::Ended && status != TRunStatus::Stopped) {
        FUZZ_CHECK(SameView(run.Code(), MacroCode(m, static_cast<uint8_t>(run.Macro()))));
    }
    const auto frames = run.Frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        FUZZ_CHECK(frames[i].macro == (i == 0 ? kMainProgram : frames[i - 1].invoker));
        FUZZ_CHECK(frames[i].position >= 0);
    }
    if (!frames.empty()) FUZZ_CHECK(run.Macro() == frames.back().invoker);
    FUZZ_CHECK(run.ProgramPosition() ==
               (run.Code().root == &program ? run.Code().offset + run.Position() : -1));
    FUZZ_CHECK((run.BreakReason() == TBreak::None) == (status != TRunStatus::Breakpoint));

    switch (status) {
        case TRunStatus::Ended:
            FUZZ_CHECK(run.Result().stop == TStop::End);
            FUZZ_CHECK(run.Depth() == 0);
            FUZZ_CHECK(run.Position() >= run.Code().length);
            return;
        case TRunStatus::Stopped: {
            const TRunResult& r = run.Result();
            FUZZ_CHECK(r.stop != TStop::End);
            FUZZ_CHECK(SameView(r.where, run.Code()));
            FUZZ_CHECK(r.position == run.Position());
            FUZZ_CHECK(r.macro == run.Macro());
            FUZZ_CHECK(r.position >= 0 && r.position < r.where.length);
            if (r.stop == TStop::StepLimit) FUZZ_CHECK(run.Steps() == limits.maxSteps);
            return;
        }
        case TRunStatus::BudgetSpent:
            // Exactly the budget ran, and the run stands before an instruction
            // that is not skipped.
            FUZZ_CHECK(run.Steps() - before == budget);
            FUZZ_CHECK(run.Steps() < limits.maxSteps);
            break;
        case TRunStatus::WaitingForInput:
            // The input command has not run.
            FUZZ_CHECK(IsRead(m.Dispatch(m.RawNext(), run.Code().At(run.Position()))));
            break;
        case TRunStatus::Breakpoint: break;
    }
    FUZZ_CHECK(!m.SkipNext());
    FUZZ_CHECK(run.Position() >= 0 && run.Position() < run.Code().length);
}

// The input as the lines a user would type, some of them in two pieces.
std::vector<std::string> Chunks(std::string_view input, TChoices& choices) {
    std::vector<std::string> chunks;
    while (!input.empty()) {
        const size_t end = input.find_first_of(std::string_view("\n\0", 2));
        const size_t length = end == input.npos ? input.size() : end + 1;
        const std::string_view line = input.substr(0, length);
        input.remove_prefix(length);
        const uint8_t b = choices.Byte();
        if (line.size() >= 2 && b % 4 == 0) {
            const size_t cut = 1 + (b >> 2) % (line.size() - 1);
            chunks.emplace_back(line.substr(0, cut));
            chunks.emplace_back(line.substr(cut));
        } else {
            chunks.emplace_back(line);
        }
    }
    return chunks;
}

// The debugging requests made between slices, to every run alike. They must
// pause runs, never change what they do.
struct TDebugging {
    std::vector<bool> breakpoints;
    std::vector<uint8_t> watched;
    uint64_t pauseDepth = kNoBudget;

    void Change(TChoices& choices, const TSessions& sessions) {
        const uint8_t what = choices.Byte();
        const TRun& first = sessions[0]->run;
        const int64_t length = first.Program().Length();
        auto each = [&](auto&& request) {
            for (const auto& session : sessions) request(session->run);
        };
        switch (what % 32) {
            case 0:
            case 1: {
                if (length == 0) break;
                // Often where the run stands, so that it pauses soon.
                int64_t p = first.ProgramPosition();
                if (what % 32 == 1 || p < 0) p = static_cast<int64_t>(choices.Word()) % length;
                const bool on = !breakpoints[static_cast<size_t>(p)];
                each([&](TRun& run) { FUZZ_CHECK(run.SetBreakpoint(p, on)); });
                breakpoints[static_cast<size_t>(p)] = on;
                break;
            }
            case 2: {
                const uint8_t name = choices.Byte();
                each([&](TRun& run) { run.BreakOnDefine(name, true); });
                watched.push_back(name);
                break;
            }
            case 3:
            case 4: {
                // Step over, or step out.
                const uint64_t depth = first.Depth();
                if (what % 32 == 4 && depth == 0) break;
                pauseDepth = what % 32 == 3 ? depth : depth - 1;
                each([&](TRun& run) { run.PauseAtDepth(pauseDepth); });
                break;
            }
            case 5:
                each([&](TRun& run) {
                    run.ClearBreakpoints();
                    for (const uint8_t name : watched) run.BreakOnDefine(name, false);
                    run.PauseAtDepth(kNoBudget);
                });
                std::fill(breakpoints.begin(), breakpoints.end(), false);
                watched.clear();
                pauseDepth = kNoBudget;
                break;
            default: break;
        }
    }

    void CheckBreak(const TRun& run) {
        switch (run.BreakReason()) {
            case TBreak::Position:
                FUZZ_CHECK(run.ProgramPosition() >= 0);
                FUZZ_CHECK(breakpoints[static_cast<size_t>(run.ProgramPosition())]);
                break;
            case TBreak::Define: FUZZ_CHECK(!watched.empty()); break;
            case TBreak::Depth:
                FUZZ_CHECK(run.Depth() <= pauseDepth);
                pauseDepth = kNoBudget;  // a depth pause is taken once
                break;
            case TBreak::None: break;
        }
    }
};

std::unique_ptr<TSession> RunInOneGo(const TLimits& limits,
                                     const std::shared_ptr<const TCodeBuffer>& program,
                                     const TTier& tier, std::string_view input, size_t capacity,
                                     bool interactive) {
    auto session = std::make_unique<TSession>(limits, program, tier,
                                              std::make_unique<TStringSource>(std::string(input)),
                                              capacity, interactive);
    const TRunStatus status = session->run.Resume(kNoBudget);
    CheckPause(*session, status, 0, kNoBudget, limits);
    // All input is there: a run ends or stops.
    FUZZ_CHECK(status == TRunStatus::Ended || status == TRunStatus::Stopped);
    return session;
}

// Runs 1 and 3: every tier in one go, compared with the reference.
TSessions RunTiersInOneGo(const TLimits& limits, const std::shared_ptr<const TCodeBuffer>& program,
                          std::string_view input, size_t capacity, bool interactive,
                          const char* when) {
    TSessions sessions;
    for (const TTier& tier : kTiers) {
        sessions.push_back(RunInOneGo(limits, program, tier, input, capacity, interactive));
    }
    ExpectTiersSame(sessions, true, when);
    return sessions;
}

// Runs 2: every tier sliced alike, compared at every pause.
TSessions RunSliced(const TLimits& limits, const std::shared_ptr<const TCodeBuffer>& program,
                    std::string_view input, TChoices& choices) {
    TSessions sessions;
    std::vector<TFeedSource*> feeds;
    for (const TTier& tier : kTiers) {
        auto feed = std::make_unique<TFeedSource>();
        feeds.push_back(feed.get());
        sessions.push_back(
            std::make_unique<TSession>(limits, program, tier, std::move(feed), SIZE_MAX, false));
    }

    const std::vector<std::string> chunks = Chunks(input, choices);
    size_t supplied = 0;
    auto supply = [&] {
        for (TFeedSource* feed : feeds) {
            if (supplied < chunks.size()) {
                feed->Supply(chunks[supplied]);
            } else {
                feed->End();
            }
        }
        if (supplied < chunks.size()) ++supplied;
    };

    TDebugging debugging;
    debugging.breakpoints.assign(static_cast<size_t>(program->Length()), false);
    // Any breakpoint or pause condition runs the checked loop: without them
    // the compiled loop and machine code run.
    const bool debug = choices.Byte() % 2 == 0;

    uint64_t lastBudget = 1;
    for (int slice = 0;; ++slice) {
        if (debug) debugging.Change(choices, sessions);
        if (choices.Byte() % 8 == 0) supply();  // input that nobody asked for yet
        uint64_t budget = slice >= kMaxSlices ? kNoBudget : PickBudget(choices);
        if (budget == 0 && lastBudget == 0) budget = 1;  // every other slice makes progress
        lastBudget = budget;

        const uint64_t before = sessions[0]->run.Steps();
        TRunStatus status = TRunStatus::BudgetSpent;
        for (size_t i = 0; i < sessions.size(); ++i) {
            TSession& session = *sessions[i];
            FUZZ_CHECK(session.run.Steps() == before);
            const TRunStatus got = session.run.Resume(budget);
            CheckPause(session, got, before, budget, limits);
            if (i == 0) status = got;
        }
        ExpectTiersSame(sessions, false, "at a pause");
        if (status == TRunStatus::Breakpoint) debugging.CheckBreak(sessions[0]->run);

        // Asking again changes nothing.
        if (status == TRunStatus::Ended || status == TRunStatus::Stopped) {
            for (const auto& session : sessions) {
                const std::string last = Describe(*session, true);
                FUZZ_CHECK(session->run.Resume(budget) == status);
                FUZZ_CHECK(session->run.Resume(kNoBudget) == status);
                ExpectSame(last, Describe(*session, true), "a finished run before and after Resume");
            }
            break;
        }
        if (status == TRunStatus::WaitingForInput) {
            FUZZ_CHECK(!feeds[0]->Ended());
            supply();
        }
    }
    ExpectTiersSame(sessions, true, "at the end");
    return sessions;
}

}  // namespace
}  // namespace duostack

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace duostack;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const size_t first = bytes.find('\0');
    const std::string_view sourceBytes = bytes.substr(0, first);
    std::string_view input;
    std::string_view choiceBytes;
    if (first != bytes.npos) {
        input = bytes.substr(first + 1);
        const size_t second = input.find('\0');
        if (second != input.npos) {
            choiceBytes = input.substr(second + 1);
            input = input.substr(0, second);
        }
    }
    uint64_t seed = 0xCBF29CE484222325ull;  // FNV-1a
    for (const char c : bytes) seed = (seed ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    TChoices choices(choiceBytes, seed);

    TChoices later({}, seed * 0x9E3779B97F4A7C15ull + 1);
    const TLimits limits = PickLimits(choices, later);
    auto loaded = std::make_shared<TCodeBuffer>();
    LoadCode(PlaceSource(sourceBytes, later), *loaded);
    const std::shared_ptr<const TCodeBuffer> program = loaded;
    // For reproducing a finding outside the fuzzer.
    if (std::getenv("DUOSTACK_FUZZ_VERBOSE") != nullptr) {
        std::fprintf(stderr,
                     "limits: maxSteps=%llu maxDepth=%llu memory=%zu nativeAfter=%u sample=%llu "
                     "lf=%d cold=%d\n",
                     static_cast<unsigned long long>(limits.maxSteps),
                     static_cast<unsigned long long>(limits.maxDepth), limits.memoryLimit,
                     limits.nativeAfter, static_cast<unsigned long long>(limits.sampleSteps),
                     limits.expandLineFeeds ? 1 : 0,
                     limits.coldFrom == 0 ? 1 : 0);
    }

    // 1. In one go.
    const TSessions whole = RunTiersInOneGo(limits, program, input, SIZE_MAX, false, "in one go");
    const std::string expected = Describe(*whole[0], true);
    for (const auto& session : whole) FUZZ_CHECK(!session->console.WriteFailed());

    // 2. In slices, with input fed as it is asked for.
    const TSessions sliced = RunSliced(limits, program, input, choices);
    ExpectSame(expected, Describe(*sliced[0], true), "a run in one go and the same run in slices");

    // 3. Into a sink that refuses.
    const std::string& out = whole[0]->sink.Bytes();
    const size_t capacity = choices.Word() % (out.size() + 1);
    const bool interactive = choices.Byte() % 2 == 0;
    const TSessions refused =
        RunTiersInOneGo(limits, program, input, capacity, interactive, "into a refusing sink");
    for (const auto& session : refused) {
        FUZZ_CHECK(session->sink.Bytes() == std::string_view(out).substr(0, capacity));
        if (session->run.Result().stop == TStop::OutputFailed) {
            FUZZ_CHECK(session->console.WriteFailed());
            FUZZ_CHECK(session->run.Steps() <= whole[0]->run.Steps());
        }
    }
    return 0;
}
