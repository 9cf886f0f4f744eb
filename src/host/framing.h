// The base layer the debug adapter and the language server share: each
// message is a header of "Name: value" lines (Content-Length the one that
// matters), an empty line, and that many bytes of JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duostack {

// What was wrong with a message's header. All but HeaderTooLong cost only
// that message: the reader skips to the next Content-Length and goes on.
enum class TFramingError : uint8_t {
    None,
    NoLength,       // a header without Content-Length
    BadLength,      // a Content-Length that is no number of bytes
    TooLong,        // a body longer than kMaxBody
    HeaderTooLong,  // more than kMaxHeader bytes without the header's end
};

// Cuts messages out of the bytes as they arrive, in pieces of any size.
// A header ends at an empty line, its lines ended by CR LF or a bare LF.
// What it holds is bounded: a header and a body at most, so bytes that never
// make a header end the stream instead of filling memory.
class TMessageReader {
public:
    // No client sends more: its requests are a few kilobytes.
    static constexpr size_t kMaxHeader = 8 * 1024;
    static constexpr size_t kMaxBody = size_t{16} << 20;

    void Add(std::string_view bytes);
    // The body of the next whole message, if one has arrived. A broken
    // header is skipped: Next() answers nothing and Error() says what it was
    // until TakeError(); call Next() again after it, for what follows.
    std::optional<std::string> Next();
    // Too many bytes without a header's end: nothing more is read, for good.
    bool Failed() const { return _error == TFramingError::HeaderTooLong; }
    TFramingError Error() const { return _error; }
    // The last error as a phrase for a server's message.
    std::string ErrorText() const;
    // The phrase of a skipped header, once; nothing when there is none or
    // the stream has failed.
    std::optional<std::string> TakeError();
    // Bytes held for what has not made a message yet.
    size_t Held() const { return _buffer.size() - _next; }

private:
    std::string _buffer;
    size_t _next = 0;     // where the next message's header begins
    size_t _scanned = 0;  // the header's end was not found before this
    TFramingError _error = TFramingError::None;
    std::string _length;     // the Content-Length value that failed
    bool _skipping = false;  // after a broken header, until the next Content-Length
};

// A body with its header, ready to write.
std::string FrameMessage(std::string_view body);

}  // namespace duostack
