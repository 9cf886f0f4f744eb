#include "host/loader.h"

#include <gtest/gtest.h>

namespace duostack {
namespace {

std::string Loaded(const std::string& file) {
    TStringSource source(file);
    TCodeBuffer code;
    LoadSource(source, code);
    EXPECT_TRUE(code.Sealed());
    return std::string(reinterpret_cast<const char*>(code.Bytes()), static_cast<size_t>(code.Length()));
}

TEST(LoadSourceTest, DropsLineBreaksCarriageReturnsAndNuls) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\n\r\n\r\r\n", ""},
        {"ab\r\ncd", "abcd"},
        {"a\rb", "ab"},
        {std::string("a\0b", 3), "ab"},
        {"last line\n", "last line"},
        {"\xff\x80", "\xff\x80"},
    };
    for (const auto& [file, code] : cases) EXPECT_EQ(Loaded(file), code);
}

TEST(LoadSourceTest, KeepsEighteenZeroBytesOfSlack) {
    TStringSource source("abc");
    TCodeBuffer code;
    LoadSource(source, code);
    ASSERT_EQ(code.Length(), 3);
    for (int64_t p = 3; p < 21; ++p) EXPECT_EQ(code.Bytes()[p], 0);
}

TEST(ReadSourceLineTest, EndsAtLineFeedOrNul) {
    TStringSource source(std::string("a\r1\0b\n\nc", 9));
    TSourceReader reader(source);
    std::vector<std::string> lines;
    for (std::string line; ReadSourceLine(reader, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"a1", "b", "", "c"}));
}

TEST(SourceTextTest, LocatesCodePositionsByLineAndColumn) {
    TSourceText text;
    text.raw = "ab\r\n\ncd\r e\n";
    // Code: a b c d, blank, e at positions 0..5; "e" stands after a dropped 13.
    const auto where = text.Locate({0, 1, 2, 3, 5, 9});
    ASSERT_EQ(where.size(), 6u);
    EXPECT_EQ(where[0].line, 1);
    EXPECT_EQ(where[0].column, 1);
    EXPECT_EQ(where[1].column, 2);
    EXPECT_EQ(where[2].line, 3);
    EXPECT_EQ(where[2].column, 1);
    EXPECT_EQ(where[4].line, 3);
    EXPECT_EQ(where[4].column, 5);
    EXPECT_EQ(where[5].line, 0) << "a position past the code has no location";
}

}  // namespace
}  // namespace duostack
