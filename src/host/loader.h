// Finding and reading a source file; engine/source.h turns its bytes into
// code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace duostack {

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
// source of more than `maxBytes` bytes (0: no limit) is TooLarge: a device
// or pipe may never end. Memory running out first throws std::bad_alloc.
TOpenResult ReadSourceFile(const std::string& name, int fallbackDirFd, TSourceText& text,
                           size_t maxBytes = 0);

}  // namespace duostack
