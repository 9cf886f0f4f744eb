/*
 * Cuts a byte stream into message bodies and puts the header in front of outgoing ones. Next()
 * parses the unread part of the buffer and consumes nothing until a whole message is there, so an
 * incomplete one is parsed afresh on the next call. One Add() may complete several messages, so
 * callers repeat Next() until it returns nothing. A broken header stops the reader for good.
 */
#include "dap/protocol.h"

#include <cctype>

namespace duostack {

namespace {

// A message larger than this is no client's: the header is taken as garbage.
constexpr size_t kMaxBody = size_t{1} << 30;

bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, which a plain char may hold, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string> TMessageReader::Next() {
    if (_failed) return std::nullopt;
    const std::string_view pending = std::string_view(_buffer).substr(_next);
    const size_t headerEnd = pending.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos) return std::nullopt;

    std::optional<size_t> length;
    std::string_view header = pending.substr(0, headerEnd);
    while (!header.empty()) {
        const size_t end = header.find("\r\n");
        const std::string_view line = header.substr(0, end);
        // The last line has no "\r\n" left, and npos + 2 would wrap round to 1.
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 2);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !SameLetters(Trimmed(line.substr(0, colon)), "Content-Length")) {
            continue;
        }
        const std::string_view digits = Trimmed(line.substr(colon + 1));
        size_t value = 0;
        bool ok = !digits.empty();
        for (const char c : digits) {
            // Tested before multiplying, so value * 10 + digit can neither pass kMaxBody nor
            // overflow.
            if (c < '0' || c > '9' || value > (kMaxBody - static_cast<size_t>(c - '0')) / 10) {
                ok = false;
                break;
            }
            value = value * 10 + static_cast<size_t>(c - '0');
        }
        if (!ok) break;
        length = value;
    }
    if (!length) {
        _failed = true;
        return std::nullopt;
    }
    const size_t bodyStart = headerEnd + 4;
    // Cannot wrap: the four bytes of the separator were found, so bodyStart is at most
    // pending.size().
    if (pending.size() - bodyStart < *length) return std::nullopt;
    // Copied out because the erase below invalidates pending.
    std::string body(pending.substr(bodyStart, *length));
    _next += bodyStart + *length;
    // Drop what was read once it is most of the buffer.
    if (_next > 4096 && _next * 2 > _buffer.size()) {
        // Fewer bytes are moved than were read: at _next 5000 of 9000, 4000 move; of 12000, the
        // erase waits.
        _buffer.erase(0, _next);
        _next = 0;
    }
    return body;
}

std::string FrameMessage(std::string_view body) {
    // The length counts bytes, not characters: "{}" becomes "Content-Length: 2\r\n\r\n{}".
    std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

}  // namespace duostack
