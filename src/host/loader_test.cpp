#include "host/loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace duostack {
namespace {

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

// A source is read whole before it is loaded, so one that never ends (a
// device, a pipe that keeps flowing) must be cut off, not read until memory
// runs out.
TEST(ReadSourceFileTest, SourcesPastTheCeilingAreTooLarge) {
    const std::string path = ::testing::TempDir() + "duostack-ceiling.txt";
    std::ofstream(path, std::ios::binary) << std::string(100000, 'i');
    const struct {
        std::string name;
        size_t maxBytes;
        TOpenResult expected;
    } cases[] = {
        {path, 0, TOpenResult::Ok},           {path, 100000, TOpenResult::Ok},
        {path, 99999, TOpenResult::TooLarge}, {"/dev/zero", 1 << 20, TOpenResult::TooLarge},
        {"/dev/null", 1, TOpenResult::Ok},
    };
    for (const auto& c : cases) {
        TSourceText text;
        EXPECT_EQ(ReadSourceFile(c.name, -1, text, c.maxBytes), c.expected)
            << c.name << " " << c.maxBytes;
        if (c.expected == TOpenResult::TooLarge) {
            EXPECT_TRUE(text.raw.empty());
        }
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace duostack
