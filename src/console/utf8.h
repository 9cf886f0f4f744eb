// UTF-8 as the console speaks it: every 16-bit code is encoded by itself
// (surrogates get three bytes each), and decoding trusts the first byte.
#pragma once

#include <cstdint>

namespace duostack {

// Writes the UTF-8 bytes of `code` into `out` (room for 3) and returns how many.
inline int EncodeUtf8(uint16_t code, uint8_t* out) {
    if (code < 0x80) {
        out[0] = static_cast<uint8_t>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 + (code >> 6));
        out[1] = static_cast<uint8_t>(0x80 + (code & 63));
        return 2;
    }
    out[0] = static_cast<uint8_t>(0xE0 + (code >> 12));
    out[1] = static_cast<uint8_t>(0x80 + ((code >> 6) & 63));
    out[2] = static_cast<uint8_t>(0x80 + (code & 63));
    return 3;
}

// How many bytes in all a sequence that starts with `first` takes.
inline int Utf8SequenceLength(uint8_t first) { return first < 128 ? 1 : first < 224 ? 2 : 3; }

// The code of a sequence, with the unchecked arithmetic of the decoder: the
// further bytes are taken whatever their values, so malformed input gives
// codes below 0 or above 65535, and a first byte of 240 or more gives 0.
inline int32_t DecodeUtf8(uint8_t a, uint8_t b, uint8_t c) {
    if (a < 128) return a;
    if (a < 224) return (a - 192) * 64 + (b - 128);
    if (a < 240) return (a - 224) * 4096 + (b - 128) * 64 + (c - 128);
    return 0;
}

}  // namespace duostack
