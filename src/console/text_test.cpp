/*
 * Checks the conversions between texts and 32-bit numbers against fixed examples. The parsing and
 * truncation tests walk tables of input and expected result, while the others compare single
 * calls. No state is shared, so the tests can run in any order. The cases sit at the edges:
 * wrap-around, the ends of the 32-bit range, code 0 and the empty text.
 */
#include "console/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace duostack {
namespace {

struct TParseCase {
    Text text;
    int32_t expected;
};

TEST(ParseIntTest, FollowsTheTable) {
    // Digits wrap modulo 2^32 before the sign applies, so 4294967296 gives 0 and $FFFFFFFF gives
    // -1. One sign is taken: "+-1" finds no digit after it and gives 0.
    const TParseCase cases[] = {
        {u"", 0},
        {u"   ", 0},
        {u"-", 0},
        {u"+", 0},
        {u"\t7", 7},
        {u"42abc", 42},
        {u"-42", -42},
        {u"- 42", 0},
        {u"+-1", 0},
        {u"%1011", 11},
        {u"%102", 2},
        {u"-%11", -3},
        {u"$ff", 255},
        {u"$FFg", 255},
        {u"-$10", -16},
        {u"$", 0},
        {u"0x1F", 0},
        {u"2147483648", INT32_MIN},
        {u"4294967296", 0},
        {u"$FFFFFFFF", -1},
        {Text(u"\u00a07"), 0},
        // White space is the codes 9 to 13 and 32, before the sign only.
        {u"\n\v\f\r 12", 12},
        {u"+ 5", 0},
        {u"007", 7},
        {u"+%", 0},
        {u"$aBcD", 0xABCD},
        // Codes above 255 are in no class: not blanks, not digits.
        {Text(u"\u30007"), 0},
        {Text(u"1\u0661"), 1},
        {Text(u"$\uff21"), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseInt(c.text), c.expected) << "text of " << c.text.size() << " codes";
    }
}

TEST(TruncToIntTest, FollowsTheTable) {
    const double inf = std::numeric_limits<double>::infinity();
    // The upper cut lies at 2147483647.5: a quarter below it still truncates to 2147483647.
    const struct {
        double x;
        int32_t expected;
    } cases[] = {
        {2.5, 2},
        {-2.5, -2},
        {2.7, 2},
        {-2.7, -2},
        {0.5, 0},
        {-0.5, 0},
        {2147395600.0, 2147395600},
        {2147483647.0, 2147483647},
        {2147483647.25, 2147483647},
        {2147483647.5, INT32_MIN},
        {2147483648.0, INT32_MIN},
        {2147488281.0, INT32_MIN},
        {4294836225.0, INT32_MIN},
        {4294967296.0, INT32_MIN},
        {-2147483648.0, INT32_MIN},
        {-2147483648.75, INT32_MIN},
        {-2147483649.0, INT32_MIN},
        {inf, INT32_MIN},
        {-inf, INT32_MIN},
        {std::nan(""), INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(TruncToInt(c.x), c.expected) << c.x;
}

TEST(DecimalTextTest, WritesDigitsAndSign) {
    EXPECT_EQ(DecimalText(0), u"0");
    EXPECT_EQ(DecimalText(65535), u"65535");
    EXPECT_EQ(DecimalText(-7), u"-7");
    // The magnitude 2147483648 does not fit an int32_t, so negating the value as signed would
    // overflow.
    EXPECT_EQ(DecimalText(INT32_MIN), u"-2147483648");
    EXPECT_EQ(DecimalText(INT32_MAX), u"2147483647");
}

TEST(CharTextTest, KeepsTheLow16BitsAndCodeZero) {
    // 65601 is 65536 + 65, which leaves 65, the letter A.
    EXPECT_EQ(CharText(65601), u"A");
    EXPECT_EQ(CharText(-1), Text(1, u'\xffff'));
    const Text zero = CharText(0);
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_EQ(zero[0], 0);
}

TEST(FirstCodeTest, EmptyIsMinusOneAndCodesAreUnsigned) {
    EXPECT_EQ(FirstCode(u""), -1);
    // Widened as a signed value this code would be -1 and look like the empty text.
    EXPECT_EQ(FirstCode(Text(1, u'\xffff')), 65535);
    EXPECT_EQ(FirstCode(u"AB"), 65);
}

}  // namespace
}  // namespace duostack
