#include "host/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace duostack {
namespace {

TEST(MessageReaderTest, CutsMessagesArrivingInPiecesOfAnySize) {
    const std::vector<std::string> bodies = {R"({"seq":1})", "", R"({"text":"é\r\n\r\n"})"};
    std::string stream;
    for (const std::string& body : bodies) stream += FrameMessage(body);
    // Another header, spelled in another case, counts for nothing.
    stream += "X-Other: 3\r\ncontent-length:  2 \r\n\r\n{}";
    for (const size_t piece : {size_t{1}, size_t{7}, stream.size()}) {
        TMessageReader reader;
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size(); at += piece) {
            reader.Add(std::string_view(stream).substr(at, piece));
            while (auto body = reader.Next()) got.push_back(*body);
        }
        ASSERT_EQ(got.size(), 4u) << "pieces of " << piece;
        for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(got[i], bodies[i]);
        EXPECT_EQ(got[3], "{}");
        EXPECT_FALSE(reader.Failed());
    }
}

// A header that cannot be followed ends the stream, and says why: a length
// too large is not a missing one, however many digits it has.
TEST(MessageReaderTest, AHeaderThatCannotBeFollowedEndsTheStream) {
    const std::pair<const char*, TFramingError> cases[] = {
        {"Content-Type: json\r\n\r\n{}", TFramingError::NoLength},
        {"Content-Length: 12x\r\n\r\n{}", TFramingError::BadLength},
        {"Content-Length:\r\n\r\n", TFramingError::BadLength},
        {"Content-Length: -5\r\n\r\n", TFramingError::BadLength},
        {"Content-Length: 16777217\r\n\r\n", TFramingError::TooLong},
        {"Content-Length: 2147483647\r\n\r\n", TFramingError::TooLong},
        {"Content-Length: 99999999999999999999\r\n\r\n", TFramingError::TooLong},
    };
    for (const auto& [header, error] : cases) {
        TMessageReader reader;
        reader.Add(header);
        EXPECT_FALSE(reader.Next()) << header;
        EXPECT_EQ(reader.Error(), error) << header;
        reader.Add(FrameMessage("{}"));
        EXPECT_FALSE(reader.Next()) << "nothing is read after a broken header";
    }
    TMessageReader reader;
    reader.Add("Content-Length: 99999999999999999999\r\n\r\n");
    reader.Next();
    EXPECT_EQ(reader.ErrorText(),
              "a message of 99999999999999999999 bytes, more than the 16777216 a message may have");
    // The largest message there may be is read.
    TMessageReader largest;
    const std::string body(TMessageReader::kMaxBody, ' ');
    largest.Add(FrameMessage(body));
    const auto got = largest.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), body.size());
}

// Bytes that never complete a header are not kept beyond what a header may
// be, however they arrive; a header's end cut between pieces still counts.
TEST(MessageReaderTest, BytesThatNeverMakeAHeaderEndTheStream) {
    for (const std::string& unit : {std::string(1, '\0'), std::string("\r\n\r")}) {
        for (const size_t piece : {size_t{1}, size_t{3}, size_t{65536}}) {
            TMessageReader reader;
            std::string bytes;
            while (bytes.size() < 2 * TMessageReader::kMaxHeader + piece) bytes += unit;
            size_t fed = 0;
            while (!reader.Failed() && fed < bytes.size()) {
                reader.Add(std::string_view(bytes).substr(fed, piece));
                fed += piece;
                EXPECT_FALSE(reader.Next());
            }
            EXPECT_EQ(reader.Error(), TFramingError::HeaderTooLong) << "pieces of " << piece;
            EXPECT_LE(fed, TMessageReader::kMaxHeader + piece + 1);
        }
    }
    // A header as long as may be, its end cut between two pieces.
    std::string header = "X-Padding: " + std::string(TMessageReader::kMaxHeader - 40, 'p') +
                         "\r\nContent-Length: 2\r\n\r\n{}";
    for (size_t cut = header.size() - 6; cut < header.size(); ++cut) {
        TMessageReader reader;
        reader.Add(std::string_view(header).substr(0, cut));
        EXPECT_FALSE(reader.Next());
        reader.Add(std::string_view(header).substr(cut));
        const auto got = reader.Next();
        ASSERT_TRUE(got) << "cut at " << cut;
        EXPECT_EQ(*got, "{}");
    }
}

}  // namespace
}  // namespace duostack
