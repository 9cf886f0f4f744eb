// What the compiled loop keeps for one run, apart from the run itself: the
// compiled forms of the code it has met, and the tiering with the tiers it
// runs and what it counts. A run makes it when it first runs compiled
// (engine/run.h knows it only by name).
#pragma once

#include "engine/compiled.h"
#include "engine/run.h"
#include "engine/tiering.h"

namespace duostack {

class TFastPath {
public:
    explicit TFastPath(const TRunOptions& options) : tier(options) {}

    TCompiledForms forms;
    TTiering tier;
};
}  // namespace duostack
