#include "console/console.h"

#include <gtest/gtest.h>

namespace duostack {
namespace {

// A console over memory: what it writes, and the input it reads from.
struct TMemoryConsole {
    explicit TMemoryConsole(std::string input = {}, TConsoleOptions options = {})
        : source(std::move(input)), console(source, sink, options) {}
    std::string Written() {
        console.Flush();
        return sink.Bytes();
    }
    TStringSource source;
    TStringSink sink;
    TConsole console;
};

TEST(ConsoleWriteTest, EncodesEachCodeByItself) {
    const struct {
        Text text;
        std::string bytes;
    } cases[] = {
        {u"A", "A"},
        {Text(1, u'\0'), std::string(1, '\0')},
        {Text(1, 127), "\x7f"},
        {Text(1, 128), "\xc2\x80"},
        {Text(1, 233), "\xc3\xa9"},
        {Text(1, 2047), "\xdf\xbf"},
        {Text(1, 2048), "\xe0\xa0\x80"},
        {Text(1, 8364), "\xe2\x82\xac"},
        // Surrogates are never paired: three bytes each.
        {Text(1, 55357), "\xed\xa0\xbd"},
        {Text{u'\xd83d', u'\xde00'}, "\xed\xa0\xbd\xed\xb8\x80"},
        {Text(1, 65535), "\xef\xbf\xbf"},
        // Line-feed expansion: 10 leaves as 13 10, 13 stays alone.
        {Text(1, 10), "\r\n"},
        {Text{13, 10}, "\r\r\n"},
        {Text(1, 13), "\r"},
    };
    for (const auto& c : cases) {
        TMemoryConsole m;
        m.console.WriteText(c.text);
        EXPECT_EQ(m.Written(), c.bytes) << "first code " << static_cast<int>(c.text[0]);
    }
}

TEST(ConsoleWriteTest, PrintLineEndsWith13_13_10AndFlushes) {
    TMemoryConsole m;
    m.console.PrintLine(u"");
    EXPECT_EQ(m.sink.Bytes(), "\r\r\n");  // already flushed: no Flush() here
    m.console.PrintLine(Text(1, 233));
    EXPECT_EQ(m.sink.Bytes(), "\r\r\n\xc3\xa9\r\r\n");
}

TEST(ConsoleWriteTest, WriteTextWaitsForAFlush) {
    TMemoryConsole m;
    m.console.WriteText(u"abc");
    EXPECT_EQ(m.sink.Bytes(), "");
    Text line;
    // An input line with the empty prompt still flushes what was written.
    EXPECT_FALSE(m.console.InputLine(u"", line));
    EXPECT_EQ(m.sink.Bytes(), "abc");
}

TEST(ConsoleWriteTest, WithoutExpansionLineFeedsStayAlone) {
    TMemoryConsole m({}, TConsoleOptions{.expandLineFeeds = false});
    m.console.WriteText(Text{u'a', 10, 13, 10});
    EXPECT_EQ(m.Written(), "a\n\r\n");
}

TEST(ConsoleWriteTest, LargeOutputArrivesWholeAndInOrder) {
    TMemoryConsole m;
    std::string expected;
    for (int i = 0; i < 200000; ++i) {
        m.console.WriteDecimal(static_cast<uint32_t>(i % 65536));
        expected += std::to_string(i % 65536);
    }
    EXPECT_EQ(m.Written(), expected);
}

TEST(ConsoleWriteTest, RefusedWriteIsReportedAndLaterOutputDropped) {
    TStringSource source;
    TLimitedSink sink(5);
    TConsole console(source, sink);
    console.PrintLine(u"ab");
    EXPECT_FALSE(console.WriteFailed());
    console.PrintLine(u"cd");
    EXPECT_TRUE(console.WriteFailed());
    EXPECT_EQ(sink.Bytes(), "ab\r\r\n");
}

struct TLineCase {
    std::string input;
    std::vector<Text> lines;  // the lines read before the input ends
};

TEST(ConsoleReadTest, ReadsLinesByTheDecodingTable) {
    const TLineCase cases[] = {
        {"12\r\n", {u"12"}},
        {"1\r2\n", {u"12"}},
        {"\xc3\xa9\n", {Text(1, 233)}},
        {"\xef\xbb\xbfx\n", {Text{65279, u'x'}}},
        // A byte 0 ends a line like a 10.
        {std::string("ab\0cd\n", 6), {u"ab", u"cd"}},
        // A four-byte sequence: three bytes make code 0 (ending the line),
        // then 128 and 10 make one code, -4214, kept as 61322.
        {"\xf0\x9f\x98\x80\nz\n", {u"", Text{61322, u'z'}}},
        // A continuation byte first: (128 - 192) * 64 + (65 - 128).
        {"\x80"
         "A\n",
         {Text(1, static_cast<char16_t>((128 - 192) * 64 + (65 - 128)))}},
        // Three-byte arithmetic with bytes out of range: 65536 appends 0 and
        // does not end the line.
        {"\xf0\x80\x80\n", {u"", u""}},
        {"\xef\xc0\x80\n", {Text(1, 0)}},
        // Input without a final line feed: the partial line is never given.
        {"a\nb", {u"a"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        TMemoryConsole m(c.input);
        std::vector<Text> lines;
        Text line;
        while (m.console.ReadLine(line)) lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << "input of " << c.input.size() << " bytes";
        EXPECT_TRUE(line.empty()) << "a partial line must be discarded";
    }
}

TEST(ConsoleReadTest, EndOfInputInsideASequenceIsTheEnd) {
    for (const std::string input : {"\xc3", "\xe2\x82", "\xf0\x9f"}) {
        TMemoryConsole m(input);
        int32_t code = 0;
        EXPECT_FALSE(m.console.ReadChar(code));
    }
}

// Input without line ends must not take all of memory: a line longer than
// the limit is refused, and the refusal is told apart from the end of input.
TEST(ConsoleReadTest, LineLongerThanTheLimitIsRefused) {
    TMemoryConsole m("abcd\nab\r\rcd\nabcde\n", TConsoleOptions{.maxLineLength = 4});
    Text line;
    ASSERT_TRUE(m.console.ReadLine(line));
    EXPECT_EQ(line, u"abcd");
    ASSERT_TRUE(m.console.ReadLine(line)) << "a dropped 13 takes no room";
    EXPECT_EQ(line, u"abcd");
    EXPECT_FALSE(m.console.ReadLine(line));
    EXPECT_TRUE(m.console.LineTooLong());
    EXPECT_TRUE(line.empty());

    TMemoryConsole ended("abc", TConsoleOptions{.maxLineLength = 4});
    EXPECT_FALSE(ended.console.ReadLine(line));
    EXPECT_FALSE(ended.console.LineTooLong());
}

TEST(ConsoleReadTest, InputLineWritesThePromptFirst) {
    TMemoryConsole m("yes\nrest\n");
    Text line;
    ASSERT_TRUE(m.console.InputLine(u">", line));
    EXPECT_EQ(line, u"yes");
    EXPECT_EQ(m.sink.Bytes(), ">");
    ASSERT_TRUE(m.console.InputLine(u"", line));
    EXPECT_EQ(line, u"rest");
}

}  // namespace
}  // namespace duostack

namespace duostack {
namespace {

// A caller that goes back in its input: the feed's position less what the
// console read ahead is where the reads stand; after ForgetInput and a
// rewound feed, the same reads come again.
TEST(ConsoleReadTest, InputAheadTellsWhereTheReadsStand) {
    TFeedSource feed;
    TStringSink sink;
    TConsole console(feed, sink, TConsoleOptions{.expandLineFeeds = false});
    const std::string input = "12\n\xc3\xa9x\n34\n";
    feed.Supply(input.substr(0, 4));  // "12\n" and the first byte of é
    Text line;
    ASSERT_EQ(console.TryInputLine(TextView(), line), TLineStatus::Line);
    EXPECT_EQ(line, u"12");
    EXPECT_EQ(feed.Taken(), 4u);
    EXPECT_EQ(console.InputAhead(), 1u);
    // The first byte of é alone: taken from the source, still ahead.
    ASSERT_EQ(console.TryInputLine(TextView(), line), TLineStatus::Pending);
    EXPECT_EQ(console.InputAhead(), 1u);
    feed.Supply(input.substr(4));
    ASSERT_EQ(console.TryInputLine(TextView(), line), TLineStatus::Line);
    EXPECT_EQ(line, u"\u00e9x");
    const uint64_t at = feed.Taken() - console.InputAhead();
    EXPECT_EQ(at, 7u);

    ASSERT_EQ(console.TryInputLine(TextView(), line), TLineStatus::Line);
    EXPECT_EQ(line, u"34");
    // Back to after the second line, half-way into a line in progress.
    feed.Supply("5");
    feed.End();
    console.ForgetInput();
    feed.Reset();
    EXPECT_FALSE(feed.Ended());
    feed.Supply(input.substr(at));
    feed.End();
    EXPECT_EQ(console.InputAhead(), 0u);
    ASSERT_EQ(console.TryInputLine(TextView(), line), TLineStatus::Line);
    EXPECT_EQ(line, u"34");
    EXPECT_EQ(console.TryInputLine(TextView(), line), TLineStatus::Ended);
}

}  // namespace
}  // namespace duostack
