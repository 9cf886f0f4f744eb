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
    // Lines ended by a bare LF, as some clients write them.
    stream += "Content-Length: 3\n\n[1]X-Other: 3\nContent-Length: 1\r\n\n7";
    for (const size_t piece : {size_t{1}, size_t{7}, stream.size()}) {
        TMessageReader reader;
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size(); at += piece) {
            reader.Add(std::string_view(stream).substr(at, piece));
            while (auto body = reader.Next()) got.push_back(*body);
        }
        ASSERT_EQ(got.size(), 6u) << "pieces of " << piece;
        for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(got[i], bodies[i]);
        EXPECT_EQ(got[3], "{}");
        EXPECT_EQ(got[4], "[1]");
        EXPECT_EQ(got[5], "7");
        EXPECT_FALSE(reader.Failed());
    }
}

// A header that cannot be followed costs only its own message, and says
// why: a length too large is not a missing one, however many digits it has.
// What follows it, its lost body among it, is passed over to the next header.
TEST(MessageReaderTest, ABrokenHeaderIsSkippedAndSaysWhy) {
    const std::pair<const char*, TFramingError> cases[] = {
        {"Content-Type: json\r\n\r\n{}", TFramingError::NoLength},
        {"Content-Length: 12x\r\n\r\n{}", TFramingError::BadLength},
        {"Content-Length:\r\n\r\n", TFramingError::BadLength},
        {"Content-Length: -5\r\n\r\n", TFramingError::BadLength},
        {"Content-Length: -5\n\n[1,2]", TFramingError::BadLength},
        {"Content-Length: 16777217\r\n\r\n", TFramingError::TooLong},
        {"Content-Length: 2147483647\r\n\r\n{\"seq\":1}", TFramingError::TooLong},
        {"Content-Length: 99999999999999999999\r\n\r\n", TFramingError::TooLong},
    };
    for (const auto& [header, error] : cases) {
        // Whole, and a byte at a time: the next message may come in pieces
        // that cut its own Content-Length.
        for (const size_t piece : {size_t{1}, size_t{1000}}) {
            TMessageReader reader;
            const std::string stream = header + FrameMessage("{\"after\":1}");
            std::vector<std::string> got;
            std::vector<TFramingError> errors;
            for (size_t at = 0; at < stream.size(); at += piece) {
                reader.Add(std::string_view(stream).substr(at, piece));
                for (;;) {
                    if (auto body = reader.Next()) {
                        got.push_back(*body);
                    } else if (reader.Error() != TFramingError::None) {
                        errors.push_back(reader.Error());
                        EXPECT_TRUE(reader.TakeError()) << header;
                        EXPECT_FALSE(reader.TakeError()) << "an error is taken once";
                    } else {
                        break;
                    }
                }
            }
            EXPECT_EQ(errors, std::vector<TFramingError>{error}) << header << " in " << piece;
            EXPECT_EQ(got, std::vector<std::string>{"{\"after\":1}"}) << header << " in " << piece;
            EXPECT_FALSE(reader.Failed());
        }
    }
    TMessageReader reader;
    reader.Add("Content-Length: 99999999999999999999\r\n\r\n");
    reader.Next();
    EXPECT_EQ(reader.TakeError(),
              "a message of 99999999999999999999 bytes, more than the 16777216 a message may have");
    reader.Add("Content-Length: -5\r\n\r\n");
    reader.Next();
    EXPECT_EQ(reader.TakeError(),
              "a message header whose Content-Length '-5' is not a length (a number of bytes from 0)");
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
