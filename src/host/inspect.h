// What a debugger shows of a paused run by name, for the adapter's watches
// and hovers and the terminal debugger's "print": "s0" and "s1" (a stack, top
// first), "s0[N]" (its cell N counted from the top, 0 the top), "mode",
// "steps", and "{x}" (the body of macro x).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/run.h"

namespace duostack {

struct TInspected {
    bool ok = false;
    std::string text;  // the value, or why there is none
    int stack = -1;    // 0 or 1 when the expression names a whole stack
};

// A stack shows at most `maxCells` cells, then how many it holds.
TInspected Inspect(const TRun& run, std::string_view expression, int64_t maxCells);

// The expressions Inspect knows, for a message.
inline constexpr std::string_view kInspectForms = "s0, s1, s0[N], s1[N], mode, steps or {x}";

}  // namespace duostack
