// The bracket scan: what a partner is, by definition. Code buffers compute
// every partner once when sealed; tests and fuzzers check those tables
// against this scan.
#pragma once

#include <cstdint>

#include "engine/commands.h"
#include "engine/machine.h"

namespace duostack {

// The partner of the character at `start` by a plain nesting scan, or -1 when
// the scan runs off the code.
int64_t FindMatch(const TCodeView& code, int64_t start, char16_t opening, char16_t closing,
                  int direction);

// The scan from a paired character: the character it looks for (the
// nesting counts both) and which way it goes.
struct TScan {
    uint8_t character;
    char16_t sought;
    int direction;
};

// Every paired character: an opening one looks forward for its closing one
// and a closing one back, a double quote forward for the next one.
inline constexpr TScan kScans[] = {
    {kWhileOpenCharacter, kWhileCloseCharacter, 1}, {kWhileCloseCharacter, kWhileOpenCharacter, -1},
    {kUntilOpenCharacter, kUntilCloseCharacter, 1}, {kUntilCloseCharacter, kUntilOpenCharacter, -1},
    {kDefineCharacter, kEndDefineCharacter, 1},     {kEndDefineCharacter, kDefineCharacter, -1},
    {kQuoteCharacter, kQuoteCharacter, 1},
};

// The scan of `c`, or null when `c` has no partner.
constexpr const TScan* ScanOf(uint8_t c) {
    for (const TScan& scan : kScans) {
        if (scan.character == c) return &scan;
    }
    return nullptr;
}

// The partner of the character at `p` by its scan; -1 when it has none.
int64_t ScanPartner(const TCodeView& code, int64_t p);

}  // namespace duostack
