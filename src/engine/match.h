// The bracket scan: what a partner is, by definition. Code buffers compute
// every partner once when sealed; tests and fuzzers check those tables
// against this scan.
#pragma once

#include <cstdint>

#include "engine/machine.h"

namespace duostack {

// The partner of the character at `start` by a plain nesting scan, or -1 when
// the scan runs off the code.
int64_t FindMatch(const TCodeView& code, int64_t start, char16_t opening, char16_t closing,
                  int direction);

}  // namespace duostack
