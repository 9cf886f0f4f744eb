#include "engine/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "engine/match.h"
#include "engine/run.h"
#include "support/engine_harness.h"

namespace duostack {
namespace {

using testing::CellsOf;

TEST(CellStackTest, StoresValuesModulo65536) {
    TCellStack s;
    EXPECT_EQ(s.Count(), 0);
    EXPECT_EQ(s.Top(), 0);
    EXPECT_EQ(s.Second(), 0);
    ASSERT_TRUE(s.PushTop(-1));
    ASSERT_TRUE(s.PushTop(65536));
    ASSERT_TRUE(s.PushBottom(65537));
    EXPECT_EQ(CellsOf(s), (std::vector<Cell>{1, 65535, 0}));
    s.Set(0, -2);
    EXPECT_EQ(s.At(0), 65534);
}

TEST(CellStackTest, RemoveAtAndPushBottomKeepOrder) {
    const struct {
        int64_t index;
        int32_t removed;
        std::vector<Cell> left;
    } cases[] = {{0, 1, {2, 3}}, {1, 2, {1, 3}}, {2, 3, {1, 2}}};
    for (const auto& c : cases) {
        TCellStack s;
        for (int v : {1, 2, 3}) s.PushTop(v);
        EXPECT_EQ(s.RemoveAt(c.index), c.removed);
        EXPECT_EQ(CellsOf(s), c.left);
    }
    TCellStack s;
    s.PushTop(1);
    s.PushTop(2);
    s.PushBottom(9);
    EXPECT_EQ(CellsOf(s), (std::vector<Cell>{9, 1, 2}));
}

// The ring must behave exactly like a plain double-ended sequence through
// growth, wrap-around and removals anywhere.
TEST(CellStackTest, MatchesADequeUnderRandomOperations) {
    std::mt19937 random(12345);
    TCellStack s;
    std::deque<Cell> model;
    for (int step = 0; step < 200000; ++step) {
        const int op = static_cast<int>(random() % 6);
        const int32_t value = static_cast<int32_t>(random());
        if (op <= 1) {
            ASSERT_TRUE(s.PushTop(value));
            model.push_back(static_cast<Cell>(value));
        } else if (op == 2) {
            ASSERT_TRUE(s.PushBottom(value));
            model.push_front(static_cast<Cell>(value));
        } else if (!model.empty()) {
            const size_t index = op == 3 ? model.size() - 1 : op == 4 ? 0 : random() % model.size();
            ASSERT_EQ(s.RemoveAt(static_cast<int64_t>(index)), model[index]);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(index));
        }
        ASSERT_EQ(s.Count(), static_cast<int64_t>(model.size()));
        if (!model.empty()) {
            ASSERT_EQ(s.Top(), model.back());
        }
    }
    EXPECT_EQ(CellsOf(s), std::vector<Cell>(model.begin(), model.end()));
}

TEST(CellStackTest, GrowthRespectsTheMemoryBudget) {
    TMemoryBudget budget(64 * sizeof(Cell));
    TCellStack s(&budget);
    int pushed = 0;
    while (s.PushTop(pushed) && pushed < 1000) ++pushed;
    EXPECT_EQ(pushed, 64);
    EXPECT_EQ(s.Count(), 64);
    EXPECT_EQ(s.Top(), 63);
    EXPECT_FALSE(s.PushBottom(1));
}

// "$" and "s" free the cell they push at the other end: with a store that
// is full and may not grow, they must still keep every cell, in both loops.
TEST(CellStackTest, MovingBetweenTheEndsNeverLosesACell) {
    for (const bool compiled : {true, false}) {
        for (const std::string_view code : {"$", "s", "$$$sss", "s$s$"}) {
            std::vector<Cell> cells;
            for (Cell c = 1; c <= 16; ++c) cells.push_back(c);
            TRunOptions options;
            options.compiled = compiled;
            // 16 cells fill the first store; the budget allows no larger one.
            const auto o = testing::RunFrom(
                {.stack0 = cells, .options = options, .machineOptions = {.memoryLimit = 32}}, code);
            EXPECT_EQ(o.result.stop, TStop::End) << code;
            std::vector<Cell> expected = cells;
            for (const char c : code) {
                if (c == '$') std::rotate(expected.rbegin(), expected.rbegin() + 1, expected.rend());
                if (c == 's') std::rotate(expected.begin(), expected.begin() + 1, expected.end());
            }
            EXPECT_EQ(o.stack0, expected) << code << " compiled=" << compiled;
        }
    }
}

// A stack that drifts (each round takes its top cell and puts it at the
// bottom, as "$" does on two cells) must make room rarely, not every few
// rounds in a small store.
TEST(CellStackTest, ADriftingStackMovesRarely) {
    TCellStack s;
    ASSERT_TRUE(s.PushTop(1));
    ASSERT_TRUE(s.PushTop(2));
    int moves = 0;
    constexpr int kRounds = 100'000;
    for (int round = 0; round < kRounds; ++round) {
        const Cell* before = s.Span().bottom;
        ASSERT_TRUE(s.PushBottom(s.RemoveAt(s.Count() - 1)));
        if (s.Span().bottom != before - 1) ++moves;
    }
    EXPECT_EQ(CellsOf(s), (std::vector<Cell>{1, 2}));
    EXPECT_LT(moves, kRounds / 100);
}

TEST(Rotl16Test, RotatesWithin16Bits) {
    const std::pair<Cell, Cell> cases[] = {{0, 0},     {1, 2},         {16384, 32768},
                                           {32768, 1}, {65535, 65535}, {0x8001, 3}};
    for (const auto& [in, out] : cases) EXPECT_EQ(Rotl16(in), out) << in;
}

TEST(MachineTest, StartsEmpty) {
    TMachine m;
    EXPECT_EQ(m.Stack0().Count(), 0);
    EXPECT_EQ(m.Stack1().Count(), 0);
    for (int c = 0; c < 256; ++c) EXPECT_FALSE(m.Macros().IsDefined(static_cast<uint8_t>(c)));
    EXPECT_EQ(m.Mode(), 0);
    EXPECT_FALSE(m.SkipNext());
    EXPECT_FALSE(m.RawNext());
}

// The partners computed once must be what a scan finds, in the whole buffer
// and in every window of it (a macro body is a window of its definer).
TEST(CodeBufferTest, PartnersAgreeWithTheScanInEveryWindow) {
    std::mt19937 random(7);
    const std::string alphabet = "[](){}\"a";
    for (int round = 0; round < 300; ++round) {
        std::string code;
        const size_t length = random() % 40;
        for (size_t i = 0; i < length; ++i) code.push_back(alphabet[random() % alphabet.size()]);
        const TCodeBuffer buffer(code);
        for (int64_t offset = 0; offset <= buffer.Length(); ++offset) {
            for (int64_t end = offset; end <= buffer.Length(); ++end) {
                const TCodeView view{&buffer, offset, end - offset};
                for (int64_t p = 0; p < view.length; ++p) {
                    ASSERT_EQ(view.Partner(p), ScanPartner(view, p))
                        << code << " window " << offset << ".." << end << " at " << p;
                }
            }
        }
    }
}

// The scan from each paired character, through the table the fuzzers use.
TEST(FindMatchTest, CountsOnlyItsOwnPair) {
    const struct {
        std::string code;
        int64_t start;
        int64_t expected;
    } cases[] = {
        {"[[]]", 0, 3},  {"[[]]", 3, 0},    {"[[]]", 1, 2}, {"[\"]\"]", 0, 2}, {"(])", 0, 2},
        {"((i)(", 3, 1}, {"\"a\"\"", 0, 2}, {"{}}", 0, 1},  {"{{i}}", 0, 4},   {"{{i}}", 4, 0},
        {"]", 0, -1},    {"[", 0, -1},      {"a[]", 0, -1},
    };
    for (const auto& c : cases) {
        const TCodeBuffer buffer(c.code);
        const TCodeView view{&buffer, 0, buffer.Length()};
        EXPECT_EQ(ScanPartner(view, c.start), c.expected) << c.code << " from " << c.start;
    }
}

}  // namespace
}  // namespace duostack
