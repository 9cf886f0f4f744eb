// Finding and reading a source file; engine/source.h turns its bytes into
// code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace duostack {

// The file's bytes as read, for telling where an instruction came from.
struct TSourceText {
    std::string name;  // as given: the bytes of the argument
    std::string raw;
    size_t codeFrom = 0;  // bytes before this are no code: a "#!" line

    struct TLocation {
        int64_t line = 0;    // from 1
        int64_t column = 0;  // from 1, in bytes
    };
    // Locations of the given code positions, which must be ascending.
    std::vector<TLocation> Locate(const std::vector<int64_t>& positions) const;
    // The code position at a location, or -1 where no instruction stands
    // (past a line's end, on a "#!" line, on a dropped byte 13).
    int64_t PositionAt(TLocation at) const;

    // A line's bytes in `raw`, its line feed left out; `firstPosition` is
    // the code position of its first code byte (or of the next code after
    // it, when it has none). An empty span past the last line.
    struct TLine {
        size_t begin = 0;
        size_t end = 0;
        int64_t firstPosition = 0;
    };
    TLine Line(int64_t line) const;
};

// The length of a "#!" first line, its line feed included; 0 when the source
// does not begin with one. Such a line names the interpreter of a script.
size_t ScriptLineLength(std::string_view raw);

// The share of a machine's memory limit a source file may take (its code
// buffer needs about nine times its size), and an input line (two bytes a
// code).
inline size_t SourceLimit(size_t memoryLimit) { return memoryLimit / 32; }
inline size_t LineLimit(size_t memoryLimit) { return memoryLimit / 8; }

enum class TOpenResult { Ok, NotFound, ReadFailed, TooLarge };

struct TOpened {
    TOpenResult result;
    int error = 0;  // for NotFound and ReadFailed: the errno that says why
    // Not explicit: a result without an errno converts as it stands.
    TOpened(TOpenResult r, int e = 0) : result(r), error(e) {}
};

// Opens `name` and reads it whole into `text.raw`. "-" is standard input,
// read to its end. A name holding a directory (IsBareName) is taken as
// given: absolute, or relative to the working directory. A bare name is
// looked up in `besideDir` (the executable's directory; "" for none) first,
// then in the working directory. Directories do not count (EISDIR). A source of
// more than `maxBytes` bytes (0: no limit) is TooLarge: a device or pipe may
// never end. Memory running out first throws std::bad_alloc.
TOpened ReadSourceFile(const std::string& name, const std::string& besideDir, TSourceText& text,
                       size_t maxBytes = 0);

// Why a source could not be opened, in a few words: "too large", or the
// system's text for the errno.
std::string OpenFailureReason(const TOpened& opened);

struct TCliOptions;

// Finds the program the command line names: the -e code (named "-e"), or
// the source file, looked up beside the executable first, whose "#!" first
// line is no code, so that a source can be a script.
TOpened ReadProgram(const TCliOptions& options, const char* argv0, size_t memoryLimit,
                    TSourceText& source);

}  // namespace duostack
