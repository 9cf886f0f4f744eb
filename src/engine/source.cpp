#include "engine/source.h"

#include <bit>
#include <cstring>

namespace duostack {

namespace {

// How many bytes from `bytes` on are code, up to `size`: eight at a time,
// since most sources are long runs of code between line ends.
size_t CodeRun(const uint8_t* bytes, size_t size) {
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kOnes = 0x0101010101010101;
        constexpr uint64_t kHighs = 0x8080808080808080;
        // The high bit of each zero byte (and maybe of bytes above the first
        // one, which the lowest bit set ignores).
        auto zeros = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
        for (; i + 8 <= size; i += 8) {
            uint64_t v;
            std::memcpy(&v, bytes + i, 8);
            const uint64_t hits = zeros(v) | zeros(v ^ (kOnes * 10)) | zeros(v ^ (kOnes * 13));
            if (hits != 0) return i + static_cast<size_t>(std::countr_zero(hits)) / 8;
        }
    }
    while (i < size && IsCodeByte(bytes[i])) ++i;
    return i;
}

}  // namespace

void LoadCode(std::string_view raw, TCodeBuffer& code) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
    code.Reserve(static_cast<size_t>(code.Length()) + raw.size());
    for (size_t i = 0; i < raw.size();) {
        const size_t run = CodeRun(bytes + i, raw.size() - i);
        code.Append(bytes + i, run);
        i += run + 1;  // past the byte that is no code
    }
    code.Seal();
}

}  // namespace duostack
