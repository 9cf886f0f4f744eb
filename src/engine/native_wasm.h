// The native tier's WebAssembly backend: a region plan (native_region.h)
// lowered to a WebAssembly module, and the module installed into the
// engine's function table. Built only for the page.
//
// The module imports the engine's memory as "e"."m" and its function table
// as "e"."t", and exports "r": a function of the address of a TNativeState
// (native.h), run as a TNativeCode. Every cell stays in memory; the stacks'
// ends and the step count are the function's locals (the engine's own JIT
// keeps them in registers). Each function of the region is a function of
// the module, called directly, so recursion nests WebAssembly calls as far
// as kMaxWasmNesting allows; the frames go to the run's frame store as the
// x86-64 backend writes them. Every way out is a TExitKind with its
// contract, written where the code leaves. Calls out into C++ (a write the
// console must make, room for a cell, a read, the definitions made) go
// through call_indirect on the C++ function's table index.
#pragma once

#include <cstdint>
#include <vector>

namespace duostack {

struct TRegion;

// Calls from a region's function into another, per entry, before a call
// leaves to the interpreter instead (WebAssembly's own stack is small).
inline constexpr int kMaxWasmNesting = 1024;

// The module of `region`, or nothing where it has something this backend
// does not lower (the interpreter runs it).
std::vector<uint8_t> LowerWasmRegion(const TRegion& region, bool plainLineFeeds);

// Instantiates a module and puts its "r" at `index` of the function table
// (0: a new entry). Answers the entry, or 0 where the browser refuses.
int32_t InstallWasmRegion(const std::vector<uint8_t>& module, int32_t index);
// Empties a table entry InstallWasmRegion filled.
void DropWasmRegion(int32_t index);

}  // namespace duostack
