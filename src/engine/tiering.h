// The tiering: for every backend, when a loop's code is compiled, entered
// and given up, and the hand-over from the fast loop to that code and
// back.
//
// A loop is known by one key in every tier: its opening bracket's absolute
// position in its buffer's compiled form (TLoopKey, compiled.h). The fast loop knows
// none of the policy: it asks at a back jump (WantsBackJump, then
// AtBackJump) and, when compiling by heat, at each sample point (Sample).
//
// What a run is to the tiering is a TRunView: where it stands and what
// machine code works on, not the run itself; after code ran the run takes
// back where the view ends (TRun::MoveTo).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/compiled.h"
#include "engine/machine.h"
#include "engine/native.h"
#include "engine/run.h"

namespace duostack {

class TConsole;

struct TRunView {
    TMachine& machine;
    TConsole& console;
    const TCodeBuffer& program;
    TFrame* frames;       // the run's frame store
    // Positions of `program` where the run must stop to ask (breakpoints),
    // or null for none: no region holds one.
    const std::vector<bool>* breakpoints;
    uint64_t depthLimit;  // calls stay within this depth (the option and the store)
    // Where the run stands, in and out: the code `macro` runs, the next
    // instruction's position in it, the step count and the call depth.
    TCodeView code;
    TMacroId macro;
    int64_t pos;
    uint64_t steps;
    uint64_t depth;
    // Out: the last definition machine code made (-1: none), and the step
    // count after it.
    int lastDefined = -1;
    uint64_t lastDefinedStep = 0;
};

// How a hand-over to machine code ended.
enum class TTierEnd : uint8_t {
    NotRun,   // nothing ran: the fast loop goes on as it stood
    Ran,      // the view is where the code left the run
    Stopped,  // likewise, and the run stops (`stop`)
};

class TTiering {
public:
    explicit TTiering(const TRunOptions& options);

    // Whether this run may run machine code at all.
    bool HasNativeTier() const { return _native != nullptr; }
    // Before the fast loop runs, the run's breakpoints as `version` counts
    // their changes: code made before a change may hold a new one. Slots
    // decoded again lose their flags, so no entry finds it; dropping it
    // frees its memory too.
    void SyncBreakpoints(uint64_t version) {
        if (version == _breakpointVersion) return;
        _breakpointVersion = version;
        if (_native != nullptr) _native->DropAll();
    }
    // Compiling by heat (samples), not by back jumps.
    bool ByHeat() const { return _byHeat; }
    // Whether any loop has machine code now: the fast loop needs its hooks.
    bool HasCode() const { return _native != nullptr && _native->HasCode(); }

    // By heat: the step count of the next sample, and the sample itself
    // (each loop around where the run stands gains heat; one hot enough is
    // compiled), which sets the next.
    uint64_t NextSample() const { return _nextSample; }
    void Sample(TCompiledForms& forms, const TRunView& run);

    // At a back jump whose closing slot has `flags`: whether the tier
    // wants it. By heat only a loop with code does (the samples find the
    // others, and a call at every back jump costs a tight loop that is
    // never compiled a good part of its time).
    static bool WantsBackJump(uint8_t flags, bool byHeat) {
        return (flags & kNativeReady) != 0 || (!byHeat && (flags & kNativeNever) == 0);
    }
    // The back jump into the loop whose closing slot is `close` (at
    // `closePos` of the running code), with the run on the body's first
    // instruction: compiles the loop when counting back jumps says it is
    // hot, and runs its machine code if it has any, up to `stepLimit`.
    TTierEnd AtBackJump(TCompiledForm& form, TSlot& close, int64_t closePos, uint64_t stepLimit,
                        TRunView& run, TStop& stop);


    // How often machine code ran, regions tried and compiled, code memory.
    uint64_t Entries() const { return _entries; }
    uint64_t CompileTries() const { return _compileTries; }
    uint64_t Compiles() const;
    size_t CodeBytes() const { return _native != nullptr ? _native->CodeBytes() : 0; }

private:
    TNativeLoop* Find(TCompiledForm& form, int64_t openAbs);
    TNativeLoop* Compile(TCompiledForm& form, const TRunView& run, const TCodeView& code,
                         TMacroId macro, int64_t open, int64_t close,
                         TByCounts byCounts = TByCounts::Yes);

    std::unique_ptr<TNativeTier> _native;  // null: the interpreter runs alone

    // By back jumps (tests, fuzzing): a closing slot counts them up to
    // kNativeCountMax, and a loop is compiled after `_countsToCompile`
    // counted ones; above that maximum only one jump in `_countMask + 1`
    // (by a tick all loops share) counts.
    const bool _byHeat;
    const uint32_t _countsToCompile;
    const uint32_t _countMask;
    uint32_t _countTick = 0;

    // By heat: every `_sampleSteps` steps the run is sampled where it
    // stands, and each loop around that place (in the running code and its
    // callers) gains a sample; at kHeatToCompile samples it is compiled. A
    // compile costs some tens of microseconds, so a loop must have run for
    // some milliseconds before it is: however short-lived the loops,
    // compiling takes at most a few percent of the run.
    const uint64_t _sampleSteps;
    static constexpr uint32_t kHeatToCompile = 4;
    uint64_t _nextSample;
    struct THeat {
        uint32_t samples = 0;
        // Compiles refused in a row: each doubles the samples before the
        // next try, so a loop whose region cannot be made, under a table
        // that changes every round, costs a few tries, not one a sample.
        uint32_t refusals = 0;
        uint64_t refusedAt = 0;  // the macro version under which the loop could not be compiled
    };
    static constexpr uint32_t kMaxBackoff = 16;
    std::unordered_map<TLoopKey, THeat, TLoopKey::THash> _heat;

    // Entries in a row that ran nothing, after which a loop is left to the
    // interpreter.
    static constexpr uint32_t kMaxEmptyEntries = 16;


    uint64_t _breakpointVersion = 0;
    uint64_t _entries = 0;       // how often machine code ran
    uint64_t _compileTries = 0;  // regions planned and lowered, made or not
};

}  // namespace duostack
