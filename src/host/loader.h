// Finding and reading a source file; engine/source.h turns its bytes into
// code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/memory.h"

namespace duostack {

// A source's bytes, read into one block sized by the file where it can
// tell its size, so a large source is copied once.
class TSourceBytes {
public:
    TSourceBytes& operator=(std::string_view bytes);
    operator std::string_view() const { return {data(), _size}; }
    const char* data() const { return _block.As<const char>(); }
    size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    char operator[](size_t i) const { return data()[i]; }

    // Reading: room for at least `capacity` bytes in all; then the bytes
    // after size() are written in place and Grow() counts them in.
    void Reserve(size_t capacity);
    size_t Capacity() const { return _block.Size(); }
    uint8_t* End() { return _block.As<uint8_t>() + _size; }
    void Grow(size_t bytes) { _size += bytes; }
    void Clear() { *this = TSourceBytes(); }

private:
    TBlock _block;
    size_t _size = 0;
};

// The file's bytes as read, for telling where an instruction came from.
struct TSourceText {
    std::string name;  // as given: the bytes of the argument
    TSourceBytes raw;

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
// source of more than `maxBytes` bytes (0: no limit) is TooLarge: a device
// or pipe may never end. Memory running out first throws std::bad_alloc.
TOpenResult ReadSourceFile(const std::string& name, int fallbackDirFd, TSourceText& text,
                           size_t maxBytes = 0);

}  // namespace duostack
