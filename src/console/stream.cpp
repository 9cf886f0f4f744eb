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

size_t TViewSource::Read(uint8_t* buffer, size_t capacity) {
    const size_t n = std::min(capacity, _bytes.size());
    if (n != 0) std::memcpy(buffer, _bytes.data(), n);
    _bytes.remove_prefix(n);
    return n;
}

bool TLimitedSink::Write(const uint8_t* data, size_t size) {
    const size_t room = _capacity - _bytes.size();
    _bytes.append(reinterpret_cast<const char*>(data), std::min(room, size));
    return size <= room;
}

}  // namespace duostack
