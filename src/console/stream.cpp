#include "console/stream.h"

#include <algorithm>
#include <cstring>

namespace duostack {

bool TStringSink::Write(const uint8_t* data, size_t size) {
    _bytes.append(reinterpret_cast<const char*>(data), size);
    return true;
}

size_t TStringSource::Read(uint8_t* buffer, size_t capacity) {
    const size_t n = std::min(capacity, _bytes.size() - _next);
    if (n != 0) std::memcpy(buffer, _bytes.data() + _next, n);
    _next += n;
    return n;
}

size_t TFeedSource::Read(uint8_t* buffer, size_t capacity) {
    const size_t n = std::min(capacity, _bytes.size() - _next);
    if (n == 0) return _ended ? 0 : kNothingYet;
    std::memcpy(buffer, _bytes.data() + _next, n);
    _next += n;
    _taken += n;
    // Forget what was read once the feed is drained, so a long session of
    // typed lines does not keep all of them.
    if (_next == _bytes.size()) {
        _bytes.clear();
        _next = 0;
    }
    return n;
}

void TFeedSource::Supply(std::string_view bytes) {
    if (!_ended) _bytes.append(bytes);
}

bool TLimitedSink::Write(const uint8_t* data, size_t size) {
    const size_t room = _capacity - _bytes.size();
    _bytes.append(reinterpret_cast<const char*>(data), std::min(room, size));
    return size <= room;
}

}  // namespace duostack
