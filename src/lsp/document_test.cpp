#include "lsp/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace duostack {
namespace {

// Offsets at the start of each character, and the text's end; the middle
// of a "\r\n" is no place a position can name.
std::vector<size_t> CharacterStarts(const std::string& text) {
    std::vector<size_t> starts;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i > 0 && i < text.size() && text[i - 1] == '\r' && text[i] == '\n') continue;
        if (i == text.size() || (static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    return starts;
}

TEST(DocumentTest, PositionsCountUnitsOfTheEncodingOnLinesTheProtocolCounts) {
    struct TCase {
        std::string text;
        size_t offset;
        TPosition utf16;
        TPosition utf8;
    };
    const TCase cases[] = {
        {"ab[", 2, {0, 2}, {0, 2}},
        // é is one UTF-16 unit and two bytes; 😀 two units and four bytes.
        {"é[", 2, {0, 1}, {0, 2}},
        {"a😀[", 5, {0, 3}, {0, 5}},
        // "\r\n", "\n" and a lone "\r" each end a line.
        {"a\r\nb\nc\rd[", 8, {3, 1}, {3, 1}},
        {"x\n\n[", 3, {2, 0}, {2, 0}},
        {"#!/usr/bin/env duostack\n€[", 27, {1, 1}, {1, 3}},
    };
    for (const TCase& c : cases) {
        for (const TEncoding encoding : {TEncoding::Utf16, TEncoding::Utf8}) {
            const TDocument document(c.text, encoding);
            const TPosition expected = encoding == TEncoding::Utf16 ? c.utf16 : c.utf8;
            EXPECT_EQ(document.PositionOf(c.offset), expected) << c.text;
            EXPECT_EQ(document.OffsetOf(expected), c.offset) << c.text;
            // Every character's start goes there and back, in any order.
            const std::vector<size_t> starts = CharacterStarts(c.text);
            for (auto at = starts.rbegin(); at != starts.rend(); ++at) {
                EXPECT_EQ(document.OffsetOf(document.PositionOf(*at)), *at) << c.text;
            }
        }
    }
}

TEST(DocumentTest, PositionsOutsideTheTextAreItsEnds) {
    const TDocument document("ab\r\ncd", TEncoding::Utf16);
    EXPECT_EQ(document.OffsetOf({0, 99}), 2u);  // before the "\r\n"
    EXPECT_EQ(document.OffsetOf({1, 99}), 6u);
    EXPECT_EQ(document.OffsetOf({7, 0}), 6u);
    EXPECT_EQ(document.OffsetOf({-1, 3}), 0u);
    // The middle of a surrogate pair is not entered.
    const TDocument wide("😀x", TEncoding::Utf16);
    EXPECT_EQ(wide.OffsetOf({0, 1}), 0u);
    EXPECT_EQ(wide.OffsetOf({0, 2}), 4u);
}

TEST(DocumentTest, EditsReplaceRangesInTheNegotiatedUnits) {
    TDocument document("a😀[\nb", TEncoding::Utf16);
    // The "[" is at UTF-16 character 3.
    document.Replace({{0, 3}, {0, 4}}, "]]");
    EXPECT_EQ(document.Text(), "a😀]]\nb");
    document.Replace({{1, 0}, {1, 0}}, "x\r\ny");
    EXPECT_EQ(document.Text(), "a😀]]\nx\r\nyb");
    // An insertion at the end, and a range given backwards.
    document.Replace({{5, 0}, {5, 0}}, "!");
    document.Replace({{1, 1}, {0, 1}}, "");
    EXPECT_EQ(document.Text(), "a\r\nyb!");

    TDocument bytes("é[", TEncoding::Utf8);
    bytes.Replace({{0, 2}, {0, 3}}, "(");
    EXPECT_EQ(bytes.Text(), "é(");
}

// What each code position is, as the check's walk reads it: a definition's
// name and quoted text are no code, and neither is a "#!" line.
TEST(DocumentTest, RolesAndDefinitionsFollowTheWalk) {
    const TDocument document("#!x\n{a\"[\"{b]}}a\"}\"b", TEncoding::Utf16);
    const std::string code = "{a\"[\"{b]}}a\"}\"b";
    ASSERT_EQ(document.Code().Length(), static_cast<int64_t>(code.size()));
    std::string roles;
    for (int64_t p = 0; p < document.Code().Length(); ++p) {
        roles += "ctn"[static_cast<int>(document.RoleOf(p))];
    }
    EXPECT_EQ(roles, "cnctccnccccctcc");
    ASSERT_EQ(document.Definitions().size(), 2u);
    EXPECT_EQ(document.Definitions()[0].name, 'a');
    EXPECT_EQ(document.BodyText(document.Definitions()[0]), "\"[\"{b]}");
    EXPECT_EQ(document.Definitions()[1].name, 'b');
    EXPECT_EQ(document.BodyText(document.Definitions()[1]), "]");
    // The "]" in b's body has no partner there.
    ASSERT_EQ(document.Unmatched().size(), 1u);
    EXPECT_EQ(document.Unmatched()[0].position, 7);
    EXPECT_EQ(document.OffsetOfCode(7), 11u);
    EXPECT_EQ(document.CodeAt(3), -1);  // the "#!" line's line feed
    EXPECT_EQ(document.CodeAt(4), 0);
}

}  // namespace
}  // namespace duostack
