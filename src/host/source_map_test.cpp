/*
 * Checks TLineIndex against TSourceText::Locate and against places worked out by hand. The first
 * test loads each sample as code, has Locate place all its positions in one call, and takes those
 * places as the expected answers for the index's Locate, PositionAt and Instructions. The second
 * asks for places that hold no instruction, then for a range cut at both ends.
 */
#include "host/source_map.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/runnable.h"
#include "engine/source.h"

namespace duostack {
namespace {

// The index must answer exactly what Locate says of every instruction,
// whatever the bytes around it.
TEST(LineIndexTest, IsTheInverseOfLocate) {
    // Samples with NUL bytes need an explicit length, as a plain literal would end at the first
    // one. The 15 takes in the literal's own closing NUL, so that sample ends in a dropped byte.
    const std::string sources[] = {
        "#!/usr/bin/env duostack\n&i:\n\n  {a\"x\"}\r\na\n",
        std::string("ab\0c\rd\n\n\0\0e\r\nf", 15),
        "ab\r\n\ncd\r e\n",
        std::string("a\0b\n\0\nc", 7),
        "#!only",
        "#!x\n",
        "",
        "\n\n\n",
        "x",
    };
    for (const std::string& raw : sources) {
        TSourceText text;
        text.raw = raw;
        text.codeFrom = ScriptLineLength(raw);
        TCodeBuffer code;
        LoadCode(std::string_view(raw).substr(text.codeFrom), code);
        std::vector<int64_t> positions;
        for (int64_t p = 0; p < code.Length(); ++p) positions.push_back(p);
        const auto places = text.Locate(positions);
        const TLineIndex index(text, code);
        // Positions are visited in rising order, so the first one seen on a new line is that
        // line's first instruction. Lines count from 1, so starting at 0 makes the first position
        // set firstOfLine.
        int64_t firstOfLine = -1;
        int64_t line = 0;
        for (int64_t p = 0; p < code.Length(); ++p) {
            const auto at = places[static_cast<size_t>(p)];
            EXPECT_EQ(index.PositionAt(at.line, at.column), p) << raw << " @" << p;
            const auto located = index.Locate(p);
            EXPECT_EQ(located.line, at.line) << raw << " @" << p;
            EXPECT_EQ(located.column, at.column) << raw << " @" << p;
            if (at.line != line) {
                line = at.line;
                firstOfLine = p;
            }
            EXPECT_EQ(index.PositionAt(at.line, 0), firstOfLine) << raw << " @" << p;
        }
        // What the index lists is every instruction that can run, in order.
        const TRunnable runnable(code);
        std::vector<TSourceText::TLocation> canRun;
        for (int64_t p = 0; p < code.Length(); ++p) {
            if (runnable.At(p)) canRun.push_back(places[static_cast<size_t>(p)]);
        }
        // Column 0 in the end place means the whole last line, and 1000 is more than any sample
        // holds, so nothing is cut off. A sample without code skips the loops above and must give
        // an empty list here.
        const auto all = index.Instructions({1, 1}, {index.Lines(), 0}, 1000);
        ASSERT_EQ(all.size(), canRun.size()) << raw;
        for (size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(all[i].line, canRun[i].line);
            EXPECT_EQ(all[i].column, canRun[i].column);
        }
    }
}

TEST(LineIndexTest, PlacesWithoutAnInstruction) {
    TSourceText text;
    text.raw = "#!duostack\n\nab\r\n\0c";
    text.raw += std::string("\0c", 2);
    text.codeFrom = ScriptLineLength(text.raw);
    TCodeBuffer code;
    LoadCode(std::string_view(text.raw).substr(text.codeFrom), code);
    const TLineIndex index(text, code);
    EXPECT_EQ(index.PositionAt(1, 0), -1) << "the #! line is no code";
    EXPECT_EQ(index.PositionAt(1, 1), -1);
    EXPECT_EQ(index.PositionAt(2, 0), -1) << "an empty line";
    EXPECT_EQ(index.PositionAt(3, 3), -1) << "the 13 at a line's end";
    EXPECT_EQ(index.PositionAt(3, 9), -1) << "past the line's end";
    EXPECT_EQ(index.PositionAt(0, 0), -1);
    EXPECT_EQ(index.PositionAt(99, 0), -1);
    EXPECT_EQ(index.PositionAt(3, 2), 1);
    EXPECT_EQ(index.PositionAt(4, 0), 2) << "a NUL byte is skipped";
    EXPECT_EQ(index.PositionAt(4, 1), -1);
    EXPECT_EQ(index.PositionAt(4, 2), 2);
    // A range cut at both ends, and the limit.
    const auto some = index.Instructions({3, 2}, {4, 2}, 10);
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0].line, 3);
    EXPECT_EQ(some[0].column, 2);
    EXPECT_EQ(some[1].line, 4);
    EXPECT_EQ(some[1].column, 2);
    EXPECT_EQ(index.Instructions({1, 1}, {4, 0}, 1).size(), 1u);
}

}  // namespace
}  // namespace duostack
