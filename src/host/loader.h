// Finding and loading a source file into the main code buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/stream.h"
#include "engine/machine.h"

namespace duostack {

// Reads a byte source one byte at a time, without a call per byte.
class TSourceReader {
public:
    explicit TSourceReader(TByteSource& source) : _source(source), _buffer(64 * 1024) {}
    // The next byte, or -1 at the end.
    int Next() {
        if (_next == _end) {
            _next = 0;
            _end = _source.Read(_buffer.data(), _buffer.size());
            if (_end == 0) return -1;
        }
        return _buffer[_next++];
    }

private:
    TByteSource& _source;
    std::vector<uint8_t> _buffer;
    size_t _next = 0;
    size_t _end = 0;
};

// One line of the source: bytes up to a 10 or a 0 (consumed, not kept), with
// every 13 dropped. False only when the source had already ended.
bool ReadSourceLine(TSourceReader& reader, std::string& line);

// Appends every line of `source` to `code` and seals it: each byte but 0, 10
// and 13 becomes one instruction, in file order.
void LoadSource(TByteSource& source, TCodeBuffer& code);

// The file's bytes as read, for telling where an instruction came from.
struct TSourceText {
    std::string name;  // as given: the bytes of the argument
    std::string raw;

    struct TLocation {
        int64_t line = 0;    // from 1
        int64_t column = 0;  // from 1, in bytes
    };
    // Locations of the given code positions, which must be ascending.
    std::vector<TLocation> Locate(const std::vector<int64_t>& positions) const;
};

enum class TOpenResult { Ok, NotFound, ReadFailed, TooLarge };

// Opens `name` and reads it whole into `text.raw`. A relative name is looked
// up in the working directory first, then in `fallbackDirFd` (the directory
// the process was started in; -1 for none). Directories do not count. A
// source of more than `maxBytes` bytes (0: no limit), or one that memory
// cannot hold, is TooLarge: a device or pipe may never end.
TOpenResult ReadSourceFile(const std::string& name, int fallbackDirFd, TSourceText& text,
                           size_t maxBytes = 0);

}  // namespace duostack
