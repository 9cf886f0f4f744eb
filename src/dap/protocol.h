// The Debug Adapter Protocol's base layer: each message is a header of
// "Name: value" lines (Content-Length the one that matters), an empty line,
// and that many bytes of JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace duostack {

// Cuts messages out of the bytes as they arrive, in pieces of any size.
class TMessageReader {
public:
    void Add(std::string_view bytes) { _buffer.append(bytes); }
    // The body of the next whole message, if one has arrived. A header
    // without a valid Content-Length makes Failed() true: the stream can no
    // longer be followed.
    std::optional<std::string> Next();
    bool Failed() const { return _failed; }

private:
    std::string _buffer;
    size_t _next = 0;
    bool _failed = false;
};

// A body with its header, ready to write.
std::string FrameMessage(std::string_view body);

}  // namespace duostack
