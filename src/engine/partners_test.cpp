// The partner table against plain pairing, at the sizes where its
// representation changes: word and directory boundaries, 64-bit distances,
// nesting a million deep, and partners 2^31 and more apart.
#include "engine/partners.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <utility>
#include <string>
#include <vector>

namespace duostack {
namespace {

// Every partner by a stack per bracket kind and the next quote: -1 for none.
std::vector<int64_t> PlainPartners(const std::string& code) {
    std::vector<int64_t> partners(code.size(), -1);
    std::vector<int64_t> open[3];
    const std::string opening = "[({";
    const std::string closing = "])}";
    int64_t quote = -1;
    for (int64_t p = 0; p < static_cast<int64_t>(code.size()); ++p) {
        const char c = code[static_cast<size_t>(p)];
        if (const size_t k = opening.find(c); k != std::string::npos) open[k].push_back(p);
        if (const size_t k = closing.find(c); k != std::string::npos && !open[k].empty()) {
            partners[static_cast<size_t>(open[k].back())] = p;
            partners[static_cast<size_t>(p)] = open[k].back();
            open[k].pop_back();
        }
        if (c == '"') {
            if (quote >= 0) partners[static_cast<size_t>(quote)] = p;
            quote = p;
        }
    }
    return partners;
}

void ExpectPartners(const std::string& code, bool wide) {
    TPartnerTable table;
    const auto* bytes = reinterpret_cast<const uint8_t*>(code.data());
    table.Build(bytes, static_cast<int64_t>(code.size()), wide);
    const std::vector<int64_t> expected = PlainPartners(code);
    std::vector<std::pair<int64_t, int64_t>> paired;
    for (int64_t p = 0; p < static_cast<int64_t>(code.size()); ++p) {
        ASSERT_EQ(table.Partner(p), expected[static_cast<size_t>(p)])
            << "at " << p << " of " << code.size() << " wide=" << wide;
        if (IsPairedCharacter(bytes[p])) paired.emplace_back(p, expected[static_cast<size_t>(p)]);
    }
    std::vector<std::pair<int64_t, int64_t>> visited;
    table.ForEachPaired([&](int64_t p, int64_t partner) { visited.emplace_back(p, partner); });
    EXPECT_EQ(visited, paired);
}

// Sparse and dense programs, across 64-position words and 65536-position
// directory entries, in both widths.
TEST(PartnerTableTest, AgreesWithPlainPairing) {
    std::mt19937 random(11);
    const std::string paired = "[](){}\"";
    for (const size_t length : {0, 1, 63, 64, 65, 200, 65535, 65536, 65537, 300000}) {
        for (const int density : {2, 50, 4000}) {
            std::string code(length, 'i');
            for (char& c : code) {
                if (random() % density == 0) c = paired[random() % paired.size()];
            }
            // Every kind of byte may stand between them, the table's own
            // patterns included ("[" and "{" differ by one bit).
            if (length > 10) code.replace(5, 3, "\xfb\xa8\xa2");
            ExpectPartners(code, false);
            ExpectPartners(code, true);
        }
    }
}

// Each scan of 64 bytes, the SSE2 one and its portable twin, marks exactly
// the paired characters (and "{" and the quote), whatever byte stands in
// any lane and whatever stands around it: the twin is what ARM64 runs.
TEST(PartnerTableTest, EveryScanMarksEveryByteInEveryLane) {
    struct TScan {
        const char* name;
        uint64_t (*paired)(const uint8_t*);
        uint64_t (*bracesAndQuotes)(const uint8_t*);
    };
    const TScan scans[] = {
        {"portable", scan::PairedPortable, scan::BracesAndQuotesPortable},
#if defined(__SSE2__)
        {"sse2", scan::PairedSse2, scan::BracesAndQuotesSse2},
#endif
    };
    const auto expected = [](const uint8_t* bytes, auto mark) {
        uint64_t marks = 0;
        for (int i = 0; i < 64; ++i) marks |= uint64_t{mark(bytes[i])} << i;
        return marks;
    };
    const auto paired = [](uint8_t c) { return IsPairedCharacter(c); };
    const auto braceOrQuote = [](uint8_t c) { return c == '{' || c == '"'; };
    std::mt19937 random(5);
    std::vector<uint8_t> bytes(64);
    for (const TScan& s : scans) {
        for (int round = 0; round < 4; ++round) {
            // Backgrounds: nothing paired, everything paired, and random bytes.
            for (uint8_t& b : bytes) {
                b = round == 0 ? 'i' : round == 1 ? '"' : static_cast<uint8_t>(random());
            }
            for (int lane = 0; lane < 64; ++lane) {
                for (int c = 0; c < 256; ++c) {
                    std::vector<uint8_t> block = bytes;
                    block[static_cast<size_t>(lane)] = static_cast<uint8_t>(c);
                    ASSERT_EQ(s.paired(block.data()), expected(block.data(), paired))
                        << s.name << ": byte " << c << " in lane " << lane << ", round " << round;
                    ASSERT_EQ(s.bracesAndQuotes(block.data()),
                              expected(block.data(), braceOrQuote))
                        << s.name << ": byte " << c << " in lane " << lane << ", round " << round;
                }
            }
        }
    }
}

// Pairing keeps its stacks inside the table: nesting a million deep needs no
// other memory and no recursion.
TEST(PartnerTableTest, MillionLevelsDeep) {
    constexpr int64_t kDepth = 1'000'000;
    for (const char* pair : {"[]", "()", "{}"}) {
        const std::string code = std::string(kDepth, pair[0]) + "i" + std::string(kDepth, pair[1]);
        TPartnerTable table;
        table.Build(reinterpret_cast<const uint8_t*>(code.data()),
                    static_cast<int64_t>(code.size()));
        const int64_t last = static_cast<int64_t>(code.size()) - 1;
        for (int64_t p = 0; p < kDepth; ++p) {
            ASSERT_EQ(table.Partner(p), last - p) << pair << " at " << p;
            ASSERT_EQ(table.Partner(last - p), p) << pair << " at " << last - p;
        }
        EXPECT_EQ(table.Partner(kDepth), -1);
    }
    // Left open, every level is unpaired.
    const std::string open(kDepth, '(');
    TPartnerTable table;
    table.Build(reinterpret_cast<const uint8_t*>(open.data()), kDepth);
    for (int64_t p = 0; p < kDepth; ++p) ASSERT_EQ(table.Partner(p), -1) << p;
}

// Partners 2^31 and more apart, over a buffer of zero pages with a few
// characters written into it: nothing on the way may cut a distance or a
// rank to 32 bits.
TEST(PartnerTableTest, PartnersFartherThanTwoToThe31) {
    constexpr int64_t kFar = int64_t{1} << 31;
    const int64_t length = kFar + 200;
    TBlock block(static_cast<size_t>(length));
    auto* bytes = block.As<uint8_t>();
    const struct {
        int64_t position;
        char c;
    } placed[] = {{0, '['},         {1, '"'},         {2, '('},        {kFar - 1, '"'},
                  {kFar, ')'},      {kFar + 1, '"'}, {kFar + 2, ']'}, {kFar + 3, ']'},
                  {kFar + 190, '{'}};
    for (const auto& at : placed) bytes[at.position] = static_cast<uint8_t>(at.c);
    TPartnerTable table;
    table.Build(bytes, length);
    EXPECT_TRUE(table.Wide());
    const std::pair<int64_t, int64_t> expected[] = {
        {0, kFar + 2},   {kFar + 2, 0},    {2, kFar},         {kFar, 2},
        {1, kFar - 1},   {kFar - 1, kFar + 1}, {kFar + 1, -1}, {kFar + 3, -1},
        {kFar + 190, -1}, {3, -1},
    };
    for (const auto& [p, partner] : expected) EXPECT_EQ(table.Partner(p), partner) << p;
    int64_t visited = 0;
    table.ForEachPaired([&](int64_t p, int64_t partner) {
        EXPECT_EQ(partner, table.Partner(p)) << p;
        ++visited;
    });
    EXPECT_EQ(visited, static_cast<int64_t>(std::size(placed)));
}

}  // namespace
}  // namespace duostack
