#include "engine/partners.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace duostack {

namespace {

constexpr int64_t kWordPositions = 64;
constexpr int64_t kBasePositions = 65536;
constexpr int64_t kWordsPerBase = kBasePositions / kWordPositions;

constexpr std::array<uint8_t, 256> kPairedTable = [] {
    std::array<uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = IsPairedCharacter(static_cast<uint8_t>(c)) ? 1 : 0;
    return table;
}();

// Bit i set when bytes[i] is paired, for `count` bytes (at most 64).
uint64_t MarkSome(const uint8_t* bytes, int64_t count) {
    uint64_t marks = 0;
    for (int64_t i = 0; i < count; ++i) marks |= uint64_t{kPairedTable[bytes[i]]} << i;
    return marks;
}

uint64_t MarkBracesAndQuotesSome(const uint8_t* bytes, int64_t count) {
    uint64_t marks = 0;
    for (int64_t i = 0; i < count; ++i) {
        marks |= uint64_t{bytes[i] == kDefineCharacter || bytes[i] == kQuoteCharacter} << i;
    }
    return marks;
}

// The same for 64 bytes, with the target's fastest scan.
uint64_t Mark64(const uint8_t* bytes) {
#if defined(__SSE2__)
    return scan::PairedSse2(bytes);
#else
    return scan::PairedPortable(bytes);
#endif
}

}  // namespace

namespace scan {

uint64_t PairedPortable(const uint8_t* bytes) { return MarkSome(bytes, 64); }

uint64_t BracesAndQuotesPortable(const uint8_t* bytes) {
    return MarkBracesAndQuotesSome(bytes, 64);
}

#if defined(__SSE2__)
uint64_t PairedSse2(const uint8_t* bytes) {
    // Bit 5 apart, "[" and "{" are one pattern and "]" and "}" another; bit
    // 0 apart, "(" and ")" are one.
    static_assert((kWhileOpenCharacter | 0x20) == kDefineCharacter &&
                  (kWhileCloseCharacter | 0x20) == kEndDefineCharacter &&
                  (kUntilOpenCharacter | 0x01) == kUntilCloseCharacter &&
                  (kWhileOpenCharacter & 0x20) == 0 && (kWhileCloseCharacter & 0x20) == 0 &&
                  (kUntilOpenCharacter & 0x01) == 0);
    const __m128i noBit5 = _mm_set1_epi8(static_cast<char>(0xdf));
    const __m128i noBit0 = _mm_set1_epi8(static_cast<char>(0xfe));
    const __m128i opening = _mm_set1_epi8(kWhileOpenCharacter);
    const __m128i closing = _mm_set1_epi8(kWhileCloseCharacter);
    const __m128i round = _mm_set1_epi8(kUntilOpenCharacter);
    const __m128i quote = _mm_set1_epi8(kQuoteCharacter);
    uint64_t marks = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * i));
        const __m128i square = _mm_and_si128(v, noBit5);
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(square, opening), _mm_cmpeq_epi8(square, closing)),
            _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(v, noBit0), round),
                         _mm_cmpeq_epi8(v, quote)));
        marks |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(hit))} << (16 * i);
    }
    return marks;
}

uint64_t BracesAndQuotesSse2(const uint8_t* bytes) {
    const __m128i brace = _mm_set1_epi8(kDefineCharacter);
    const __m128i quote = _mm_set1_epi8(kQuoteCharacter);
    uint64_t marks = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * i));
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, brace), _mm_cmpeq_epi8(v, quote));
        marks |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(hit))} << (16 * i);
    }
    return marks;
}
#endif

}  // namespace scan

uint64_t MarkBracesAndQuotes(const uint8_t* bytes, int64_t count) {
#if defined(__SSE2__)
    if (count == 64) return scan::BracesAndQuotesSse2(bytes);
#endif
    return MarkBracesAndQuotesSome(bytes, count);
}

void TPartnerTable::Build(const uint8_t* bytes, int64_t length, bool wide) {
    _length = length;
    _wide = wide || length > INT32_MAX;
    const int64_t words = (length + kWordPositions - 1) / kWordPositions;
    _bits = TBlock(static_cast<size_t>(words + 1) * sizeof(uint64_t));
    _counts = TBlock(static_cast<size_t>(words + 1) * sizeof(uint16_t));
    _bases = TBlock(static_cast<size_t>(words / kWordsPerBase + 1) * sizeof(uint64_t));

    // The marks and the rank directory.
    auto* bits = _bits.As<uint64_t>();
    auto* counts = _counts.As<uint16_t>();
    auto* bases = _bases.As<uint64_t>();
    int64_t marks = 0;
    for (int64_t w = 0; w < words; ++w) {
        const int64_t at = w * kWordPositions;
        const uint64_t word =
            length - at >= kWordPositions ? Mark64(bytes + at) : MarkSome(bytes + at, length - at);
        if (w % kWordsPerBase == 0) bases[w / kWordsPerBase] = static_cast<uint64_t>(marks);
        counts[w] = static_cast<uint16_t>(marks - static_cast<int64_t>(bases[w / kWordsPerBase]));
        bits[w] = word;
        marks += CountBits(word);
    }
    _marks = marks;
    _distances = TBlock(static_cast<size_t>(marks) * (_wide ? sizeof(int64_t) : sizeof(int32_t)));
    if (_wide) {
        Pair<int64_t>(bytes);
    } else {
        Pair<int32_t>(bytes);
    }
}

// One pass over the marks in order. The openers not yet closed form a
// stack per kind, linked through their own entries (each holds the
// distance back to the one below it, 0 at the bottom), so pairing needs no
// memory beyond the table however deep the nesting.
template <typename TDistance>
void TPartnerTable::Pair(const uint8_t* bytes) {
    auto* distances = _distances.As<TDistance>();
    const auto* bits = _bits.As<uint64_t>();
    int64_t top[3] = {-1, -1, -1};  // the innermost open "[", "(" and "{"
    int64_t topRank[3] = {0, 0, 0};
    int64_t quote = -1;  // the last double quote
    int64_t quoteRank = 0;
    // The rank of `below`, the opener under the one at `p` of `rank`: mostly
    // the mark just before it (nesting), else in the same word.
    auto rankBelow = [this, bits](int64_t below, int64_t p, int64_t rank) {
        if (below == p - 1) return rank - 1;
        if ((below >> 6) != (p >> 6)) {
            return Rank(below, bits[below >> 6] & ((uint64_t{1} << (below & 63)) - 1));
        }
        const uint64_t between = bits[p >> 6] & ((uint64_t{1} << (p & 63)) - 1) &
                                 ~((uint64_t{2} << (below & 63)) - 1);
        return rank - 1 - (between == 0 ? 0 : CountBits(between));
    };
    auto open = [&](int kind, int64_t p, int64_t rank) {
        distances[rank] = static_cast<TDistance>(top[kind] < 0 ? 0 : p - top[kind]);
        top[kind] = p;
        topRank[kind] = rank;
    };
    auto close = [&](int kind, int64_t p, int64_t rank) {
        const int64_t opener = top[kind];
        if (opener < 0) return;  // no partner: the entry stays 0
        const int64_t link = distances[topRank[kind]];
        distances[topRank[kind]] = static_cast<TDistance>(p - opener);
        distances[rank] = static_cast<TDistance>(opener - p);
        // Mostly the opener below stands just before this one (nesting): a
        // branch on that, where the processor can guess, rather than values
        // that wait for the link's load at every close.
        if (link == 1) [[likely]] {
            top[kind] = opener - 1;
            --topRank[kind];
        } else if (link == 0) {
            top[kind] = -1;
        } else {
            top[kind] = opener - link;
            topRank[kind] = rankBelow(top[kind], opener, topRank[kind]);
        }
    };

    const int64_t words = (_length + kWordPositions - 1) / kWordPositions;
    int64_t rank = 0;
    for (int64_t w = 0; w < words; ++w) {
        for (uint64_t word = bits[w]; word != 0; word &= word - 1, ++rank) {
            const int64_t p = w * kWordPositions + std::countr_zero(word);
            switch (bytes[p]) {
                case kWhileOpenCharacter: open(0, p, rank); break;
                case kUntilOpenCharacter: open(1, p, rank); break;
                case kDefineCharacter: open(2, p, rank); break;
                case kWhileCloseCharacter: close(0, p, rank); break;
                case kUntilCloseCharacter: close(1, p, rank); break;
                case kEndDefineCharacter: close(2, p, rank); break;
                default:  // a double quote: the partner of the one before
                    if (quote >= 0) distances[quoteRank] = static_cast<TDistance>(p - quote);
                    quote = p;
                    quoteRank = rank;
                    break;
            }
        }
    }
    // Openers left open have no partner.
    for (int kind = 0; kind < 3; ++kind) {
        while (top[kind] >= 0) {
            const int64_t opener = top[kind];
            const int64_t link = distances[topRank[kind]];
            distances[topRank[kind]] = 0;
            top[kind] = link == 0 ? -1 : opener - link;
            if (link != 0) topRank[kind] = rankBelow(top[kind], opener, topRank[kind]);
        }
    }
}

}  // namespace duostack
