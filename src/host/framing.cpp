#include "host/framing.h"

#include <cctype>

namespace duostack {

namespace {

bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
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

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

}  // namespace

void TMessageReader::Add(std::string_view bytes) {
    // Nothing is read after a broken header: keep none of it.
    if (!Failed()) _buffer.append(bytes);
}

std::optional<std::string> TMessageReader::Next() {
    if (Failed()) return std::nullopt;
    const std::string_view pending = std::string_view(_buffer).substr(_next);
    // The search goes on where the last one stopped, less what may be the
    // start of a header's end cut between two pieces.
    const size_t from = _scanned > _next + kHeaderEnd.size() - 1
                            ? _scanned - _next - (kHeaderEnd.size() - 1)
                            : 0;
    const size_t headerEnd = pending.find(kHeaderEnd, from);
    if (headerEnd == std::string_view::npos || headerEnd > kMaxHeader) {
        if (pending.size() > kMaxHeader) _error = TFramingError::HeaderTooLong;
        _scanned = _buffer.size();
        return std::nullopt;
    }
    _scanned = _next + headerEnd;

    std::optional<size_t> length;
    std::string_view header = pending.substr(0, headerEnd);
    while (!header.empty()) {
        const size_t end = header.find("\r\n");
        const std::string_view line = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 2);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !SameLetters(Trimmed(line.substr(0, colon)), "Content-Length")) {
            continue;
        }
        const std::string_view digits = Trimmed(line.substr(colon + 1));
        _length = std::string(digits.substr(0, 40));
        bool number = !digits.empty();
        bool tooLong = false;
        size_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                number = false;
                break;
            }
            if (value > (kMaxBody - static_cast<size_t>(c - '0')) / 10) {
                tooLong = true;  // the digits still say whether it is a number
            } else {
                value = value * 10 + static_cast<size_t>(c - '0');
            }
        }
        if (!number) {
            _error = TFramingError::BadLength;
            return std::nullopt;
        }
        if (tooLong) {
            _error = TFramingError::TooLong;
            return std::nullopt;
        }
        length = value;
    }
    if (!length) {
        _error = TFramingError::NoLength;
        return std::nullopt;
    }
    const size_t bodyStart = headerEnd + kHeaderEnd.size();
    if (pending.size() - bodyStart < *length) return std::nullopt;
    std::string body(pending.substr(bodyStart, *length));
    _next += bodyStart + *length;
    _scanned = _next;
    // Drop what was read once it is most of the buffer.
    if (_next > 4096 && _next * 2 > _buffer.size()) {
        _buffer.erase(0, _next);
        _scanned -= _next;
        _next = 0;
    }
    return body;
}

std::string TMessageReader::ErrorText() const {
    switch (_error) {
        case TFramingError::None: break;
        case TFramingError::NoLength: return "a message header without Content-Length";
        case TFramingError::BadLength:
            return "a message header whose Content-Length '" + _length + "' is not a length";
        case TFramingError::TooLong:
            return "a message of " + _length + " bytes, more than the " +
                   std::to_string(kMaxBody) + " a message may have";
        case TFramingError::HeaderTooLong:
            return "a message header longer than " + std::to_string(kMaxHeader) + " bytes";
    }
    return "";
}

std::string FrameMessage(std::string_view body) {
    std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

}  // namespace duostack
