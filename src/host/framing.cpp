#include "host/framing.h"

#include <algorithm>
#include <cctype>
#include <utility>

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

constexpr std::string_view kLengthName = "Content-Length";

// Where the empty line that ends a header begins (the header's own length)
// and where the body after it begins, searching from `from`; npos while the
// header's end has not arrived.
std::pair<size_t, size_t> FindHeaderEnd(std::string_view text, size_t from) {
    for (size_t i = text.find('\n', from); i != std::string_view::npos;
         i = text.find('\n', i + 1)) {
        if (i + 1 < text.size() && text[i + 1] == '\n') return {i + 1, i + 2};
        if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
            return {i + 1, i + 3};
        }
    }
    return {std::string_view::npos, std::string_view::npos};
}

size_t FindLengthName(std::string_view text) {
    for (size_t i = 0; i + kLengthName.size() <= text.size(); ++i) {
        if (SameLetters(text.substr(i, kLengthName.size()), kLengthName)) return i;
    }
    return std::string_view::npos;
}

}  // namespace

void TMessageReader::Add(std::string_view bytes) {
    // Nothing is read after a header too long to end: keep none of it.
    if (!Failed()) _buffer.append(bytes);
}

std::optional<std::string> TMessageReader::Next() {
    if (Failed()) return std::nullopt;
    if (_skipping) {
        // After a broken header the length of what follows is unknown: the
        // next message is the next header that names its length.
        const std::string_view pending = std::string_view(_buffer).substr(_next);
        const size_t found = FindLengthName(pending);
        if (found == std::string_view::npos) {
            // Keep what may be the start of the name cut between pieces.
            const size_t keep = std::min(pending.size(), kLengthName.size() - 1);
            _buffer.erase(0, _buffer.size() - keep);
            _next = 0;
            _scanned = 0;
            return std::nullopt;
        }
        _next += found;
        _scanned = _next;
        _skipping = false;
    }
    const std::string_view pending = std::string_view(_buffer).substr(_next);
    // The search goes on where the last one stopped, less what may be the
    // start of a header's end cut between two pieces.
    const size_t from = _scanned > _next + 2 ? _scanned - _next - 2 : 0;
    const std::pair<size_t, size_t> found = FindHeaderEnd(pending, from);
    const size_t headerEnd = found.first;
    const size_t bodyStart = found.second;
    if (headerEnd == std::string_view::npos || headerEnd > kMaxHeader) {
        if (pending.size() > kMaxHeader) _error = TFramingError::HeaderTooLong;
        _scanned = _buffer.size();
        return std::nullopt;
    }
    _scanned = _next + headerEnd;

    // A header that cannot be followed is skipped, and said so.
    const auto broken = [&](TFramingError error) -> std::optional<std::string> {
        _error = error;
        _next += bodyStart;
        _scanned = _next;
        _skipping = true;
        return std::nullopt;
    };
    std::optional<size_t> length;
    std::string_view header = pending.substr(0, headerEnd);
    while (!header.empty()) {
        const size_t end = header.find('\n');
        std::string_view line = header.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !SameLetters(Trimmed(line.substr(0, colon)), kLengthName)) {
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
        if (!number) return broken(TFramingError::BadLength);
        if (tooLong) return broken(TFramingError::TooLong);
        length = value;
    }
    if (!length) return broken(TFramingError::NoLength);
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

std::optional<std::string> TMessageReader::TakeError() {
    if (_error == TFramingError::None || Failed()) return std::nullopt;
    std::string text = ErrorText();
    _error = TFramingError::None;
    return text;
}

std::string TMessageReader::ErrorText() const {
    switch (_error) {
        case TFramingError::None: break;
        case TFramingError::NoLength: return "a message header without Content-Length";
        case TFramingError::BadLength:
            return "a message header whose Content-Length '" + _length +
                   "' is not a length (a number of bytes from 0)";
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
