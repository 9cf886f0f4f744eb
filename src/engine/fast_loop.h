// What the compiled loop keeps for one run, apart from the run itself: the
// compiled forms of the code it has met, and the native tier with what it
// counts. A run makes it when it first runs compiled (engine/run.h knows it
// only by name).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "engine/compiled.h"
#include "engine/native.h"
#include "engine/run.h"
#include "engine/wasm_loops.h"

namespace duostack {

class TFastPath {
public:
    explicit TFastPath(const TRunOptions& options);

    TCompiledForms forms;
    std::unique_ptr<TNativeTier> native;  // null: the interpreter runs alone
    // The WebAssembly build's tier, which compiles innermost loops from
    // their slots (engine/wasm_loops.h); null elsewhere. By heat the fast
    // loop counts one back jump in kWasmSample + 1 (of any loop) to the
    // loop making it, and compiles a loop at the count's maximum: after
    // about 2^18 of its rounds, when the compile (about 0.1 ms)
    // costs a few percent of the time it has run. By back jumps, as
    // `nativeAfter` says.
    std::unique_ptr<TWasmLoops> wasmLoops;
    static constexpr uint32_t kWasmSample = 8191;
    uint64_t nativeEntries = 0;           // how often machine code ran

    // By back jumps (tests, fuzzing): a closing slot counts them up to
    // kNativeCountMax, and a loop is compiled after `nativeAfter` counted
    // ones; above that maximum only one jump in `nativeSampleMask + 1` (by a
    // tick all loops share) counts.
    bool byHeat;
    uint32_t nativeAfter;
    uint32_t nativeSampleMask;
    uint32_t nativeTick = 0;

    // By heat: every `sampleSteps` steps the run is sampled where it stands,
    // and each loop around that place (in the running code and its callers)
    // gains a sample; at kHeatToCompile samples it is compiled. A compile
    // costs some tens of microseconds, so a loop must have run for some
    // milliseconds before it is: however short-lived the loops, compiling
    // takes at most a few percent of the run.
    uint64_t sampleSteps;
    static constexpr uint32_t kHeatToCompile = 4;
    uint64_t nextSample;
    // A loop by its opening bracket's position in the root buffer.
    using TKey = TPositionIn<TCodeBuffer>;
    struct THeat {
        uint32_t samples = 0;
        // Compiles refused in a row: each doubles the samples before the
        // next try, so a loop whose region cannot be made, under a table
        // that changes every round, costs a few tries, not one a sample.
        uint32_t refusals = 0;
        uint64_t refusedAt = 0;  // the macro version under which the loop could not be compiled
    };
    static constexpr uint32_t kMaxBackoff = 16;
    uint64_t compileTries = 0;  // regions planned and lowered, made or not
    std::unordered_map<TKey, THeat, TKey::THash> heat;
};
}  // namespace duostack
