/*
 * Loads short sources through LoadCode and compares the sealed buffer's bytes with the code
 * expected.
 */
#include "engine/source.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace duostack {
namespace {

std::string Loaded(const std::string& raw) {
    TCodeBuffer code;
    LoadCode(raw, code);
    EXPECT_TRUE(code.Sealed());
    // Taking the length from the buffer keeps a NUL left in by mistake visible to the comparison.
    return std::string(reinterpret_cast<const char*>(code.Bytes()),
                       static_cast<size_t>(code.Length()));
}

TEST(LoadCodeTest, DropsLineBreaksCarriageReturnsAndNuls) {
    // Sources holding a NUL need an explicit length, or the string would stop there; the 9 also
    // counts the literal's terminator, which is dropped too.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\n\r\n\r\r\n", ""},
        {"ab\r\ncd", "abcd"},
        {"a\rb", "ab"},
        {std::string("a\0b", 3), "ab"},
        {"\nfirst line", "first line"},
        {"last line\n", "last line"},
        {std::string("a\r1\0b\n\nc", 9), "a1bc"},
        {"\xff\x80", "\xff\x80"},
    };
    for (const auto& [raw, code] : cases) EXPECT_EQ(Loaded(raw), code);
}

}  // namespace
}  // namespace duostack
