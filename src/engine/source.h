// From the bytes of a source to the code that runs: every byte is one
// instruction except 0, 10 and 13, so a program may span lines.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/machine.h"

namespace duostack {

// Whether a source byte is an instruction; the others are dropped on loading.
constexpr bool IsCodeByte(uint8_t byte) { return byte != 0 && byte != 10 && byte != 13; }

// Appends the code bytes of `raw` to `code`, in order, and seals it.
void LoadCode(std::string_view raw, TCodeBuffer& code);

}  // namespace duostack
