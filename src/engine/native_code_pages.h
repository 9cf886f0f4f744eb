// Memory for machine code, from the system, never writable and executable
// at once: one unit per system (native_code_pages_posix.cpp, _windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace duostack {

// `size` bytes of code memory, mapped twice where the system allows: run
// through `run`, written through `write`. Else mapped once, executable and
// not writable, with write == run: CopyIntoSingleMapping writes there.
// False when there is none.
bool MapCode(size_t size, uint8_t*& run, uint8_t*& write);
void UnmapCode(uint8_t* run, uint8_t* write, size_t size);

// Copies code into a chunk mapped once: its pages writable for the copy,
// then executable again. False when they could not be made either.
bool CopyIntoSingleMapping(uint8_t* at, const uint8_t* bytes, size_t size);

}  // namespace duostack
