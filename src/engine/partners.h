// The partner of every paired character of a code buffer, found in one
// linear pass when the buffer is sealed.
//
// Most code pairs little, so the table is sparse: a bitmap marks the
// positions that hold a paired character, a rank directory counts the
// marks before every 64 positions, and each mark has the distance to its
// partner, 32 bits wide (64 in a buffer of 2 GiB or more, so that none is
// cut). That is about 0.16 bytes a position plus 4 a paired character, and
// a lookup is a few reads whatever the length.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/commands.h"

#include "engine/memory.h"

namespace duostack {

// The characters that have partners: the three bracket kinds and the
// double quote.
constexpr bool IsPairedCharacter(uint8_t c) {
    return c == kWhileOpenCharacter || c == kWhileCloseCharacter || c == kUntilOpenCharacter ||
           c == kUntilCloseCharacter || c == kDefineCharacter || c == kEndDefineCharacter ||
           c == kQuoteCharacter;
}

// The number of bits set, inline: without a popcount instruction in the
// target's baseline the compiler calls a library function instead.
constexpr int CountBits(uint64_t x) {
#if defined(__POPCNT__) || !defined(__GNUC__)
    return std::popcount(x);
#else
    x -= (x >> 1) & 0x5555555555555555;
    x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0f;
    return static_cast<int>((x * 0x0101010101010101) >> 56);
#endif
}

// Bit i set when bytes[i] is "{" or a double quote, for `count` bytes (at
// most 64): the characters that change how a walk reads what follows.
uint64_t MarkBracesAndQuotes(const uint8_t* bytes, int64_t count);

// The scans of 64 bytes behind the table's marks and MarkBracesAndQuotes:
// SSE2 where the target has it, and the portable twins every target builds
// (ARM64 runs those). Each pair gives the same bits; the tests run both.
namespace scan {
uint64_t PairedPortable(const uint8_t* bytes);
uint64_t BracesAndQuotesPortable(const uint8_t* bytes);
#if defined(__SSE2__)
uint64_t PairedSse2(const uint8_t* bytes);
uint64_t BracesAndQuotesSse2(const uint8_t* bytes);
#endif
}  // namespace scan

class TPartnerTable {
public:
    // Pairs every bracket kind as a nesting scan would, and gives every
    // double quote the next one. `wide`: 64-bit distances at any length
    // (for tests; a buffer of 2 GiB or more always has them). Throws
    // std::bad_alloc when there is no memory for the table.
    void Build(const uint8_t* bytes, int64_t length, bool wide = false);

    // The partner of the character at `p` (0 to the length - 1), or -1
    // when it has none or is not paired.
    int64_t Partner(int64_t p) const {
        const uint64_t word = _bits.As<uint64_t>()[p >> 6];
        const unsigned bit = static_cast<unsigned>(p & 63);
        if (((word >> bit) & 1) == 0) return -1;
        const int64_t d = Distance(Rank(p, word & ((uint64_t{1} << bit) - 1)));
        return d == 0 ? -1 : p + d;
    }
    // Calls visit(position, partner) for every paired character in order,
    // partner -1 for none: one pass, no lookups.
    template <typename TVisit>
    void ForEachPaired(TVisit&& visit) const {
        ForEachWord([&](int64_t at, uint64_t marks, const auto* distances) {
            VisitWord(at, marks, distances, visit);
        });
    }
    // Calls words(at, marks, distances) for every 64 positions in order:
    // `marks` has bit i set when at + i is paired, and `distances` (int32_t
    // or int64_t) holds theirs in order (0: none). For walks that can pass
    // over a whole word at once.
    template <typename TWords>
    void ForEachWord(TWords&& words) const {
        if (_wide) {
            EachWord(_distances.As<int64_t>(), words);
        } else {
            EachWord(_distances.As<int32_t>(), words);
        }
    }
    // Calls visit(position, partner) for each mark of one word as
    // ForEachWord hands it, partner -1 for none.
    template <typename TDistance, typename TVisit>
    static void VisitWord(int64_t at, uint64_t marks, const TDistance* distances, TVisit&& visit) {
        for (; marks != 0; marks &= marks - 1) {
            const int64_t p = at + std::countr_zero(marks);
            const int64_t d = *distances++;
            visit(p, d == 0 ? -1 : p + d);
        }
    }
    bool Wide() const { return _wide; }

private:
    // How many marks lie before position `p`, given the marks of its word
    // below it.
    int64_t Rank(int64_t p, uint64_t below) const {
        return static_cast<int64_t>(_bases.As<uint64_t>()[p >> 16]) +
               _counts.As<uint16_t>()[p >> 6] + CountBits(below);
    }
    int64_t Distance(int64_t rank) const {
        return _wide ? _distances.As<int64_t>()[rank] : _distances.As<int32_t>()[rank];
    }
    template <typename TDistance>
    void Pair(const uint8_t* bytes);
    template <typename TDistance, typename TWords>
    void EachWord(const TDistance* distances, TWords& words) const {
        const auto* bits = _bits.As<uint64_t>();
        const TDistance* next = distances;
        for (int64_t at = 0; at < _length; at += 64, ++bits) {
            if (*bits == 0) continue;
            words(at, *bits, next);
            next += CountBits(*bits);
        }
    }

    int64_t _length = 0;
    int64_t _marks = 0;
    TBlock _bits;       // uint64_t per 64 positions: which hold a paired character
    TBlock _counts;     // uint16_t per 64 positions: marks before them in their 65536
    TBlock _bases;      // uint64_t per 65536 positions: marks before them
    TBlock _distances;  // per mark, in order: partner - position; 0: none
    bool _wide = false;
};

}  // namespace duostack
