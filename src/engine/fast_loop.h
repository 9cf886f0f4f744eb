// What the compiled loop keeps for one run, apart from the run itself: the
// compiled forms of the code it has met, and the native tier with what it
// counts. A run makes it when it first runs compiled (engine/run.h knows it
// only by name).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/compiled.h"
#include "engine/native.h"
#include "engine/run.h"

namespace duostack {

class TFastPath {
public:
    explicit TFastPath(const TRunOptions& options);

    TCompiledForms forms;
    std::unique_ptr<TNativeTier> native;  // null: the interpreter runs alone
    // A closing slot counts back jumps up to kNativeCountMax: a loop is
    // compiled after `nativeAfter` counted ones, where above that maximum
    // only one jump in `nativeSample + 1` (by a tick all loops share) counts.
    uint32_t nativeAfter;
    uint32_t nativeSample;
    uint32_t nativeTick = 0;
    uint64_t nativeEntries = 0;  // how often machine code ran
};

}  // namespace duostack
