// The native tier's WebAssembly backend: a region plan (native_region.h)
// lowered to a WebAssembly module, and the module installed into the
// engine's function table. Built only for the page.
//
// The module imports the engine's memory as "e"."m" and its function table
// as "e"."t", and exports "r": a function of the address of a TNativeState
// (native.h), run as a TNativeCode. The stacks' ends, the step count and
// the top cells a stretch of code touches are locals (the engine's own JIT
// keeps them in registers), in memory again at check points, calls, skips'
// branches and exits. Each function of the region is a function of the
// module, called directly, so recursion nests WebAssembly calls as far as
// WasmNestingLimit allows; the frames go to the run's frame store as the
// x86-64 backend writes them. Every way out is a TExitKind with its
// contract, written where the code leaves. Calls out into C++ (a write the
// console must make, room for a cell, a read, the definitions made) go
// through call_indirect on the C++ function's table index.
#pragma once

#include <cstdint>
#include <vector>

namespace duostack {

struct TRegion;

// The module of `region`, or nothing where it has something this backend
// does not lower (the interpreter runs it). Calls from a region's function
// into another nest at most `nesting` deep in one entry; a call past that
// leaves to the interpreter (WebAssembly shares the thread's stack, whose
// size the engine cannot choose).
std::vector<uint8_t> LowerWasmRegion(const TRegion& region, bool plainLineFeeds, int nesting);

// How deep region calls may nest on this thread: a quarter of the depth a
// small JavaScript function reaches on it. Under Node that is about 3,400;
// region functions overflowed there past about 5,500, however many values
// their bodies hold.
int WasmNestingLimit();

// Instantiates a module and puts its "r" at `index` of the function table
// (0: a new entry). Answers the entry, or 0 where the browser refuses.
int32_t InstallWasmRegion(const std::vector<uint8_t>& module, int32_t index);
// Empties a table entry InstallWasmRegion filled.
void DropWasmRegion(int32_t index);

}  // namespace duostack
