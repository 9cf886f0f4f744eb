// One open document of the language server: its text, edits to it, and what
// the static walk of the engine's check finds in it. Positions are the
// protocol's: a line from 0 and a character counted in UTF-16 code units,
// or in bytes when the client and server agreed on UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/check.h"
#include "engine/machine.h"

namespace duostack {

enum class TEncoding : uint8_t { Utf16, Utf8 };

struct TPosition {
    int64_t line = 0;
    int64_t character = 0;
    bool operator==(const TPosition&) const = default;
};

struct TRange {
    TPosition start;
    TPosition end;
};

// What a code position is, as the walk reads the program.
enum class TRole : uint8_t {
    Code,  // an instruction
    Text,  // inside quoted text
    Name,  // the name of a definition
};

// A definition "{x…}" read as code: the code positions of its "{" and of
// its partner "}"; the name stands just after the "{".
struct TDefinition {
    int64_t open;
    int64_t close;
    uint8_t name;
};

class TDocument {
public:
    TDocument(std::string text, TEncoding encoding);

    const std::string& Text() const { return _text; }
    // An edit: the text between two positions replaced. Positions past a
    // line's end or the last line are taken as those ends. Edits leave the
    // analysis as it was until Analyse: a change may bring many.
    void Replace(const TRange& range, std::string_view with);
    void SetText(std::string text);
    void Analyse();

    // Protocol positions and byte offsets into Text().
    TPosition PositionOf(size_t offset) const;
    size_t OffsetOf(TPosition position) const;
    // The code position whose byte is at `offset`, or -1 where no
    // instruction stands (a line end, a "#!" line).
    int64_t CodeAt(size_t offset) const;
    size_t OffsetOfCode(int64_t position) const { return _offsets[static_cast<size_t>(position)]; }
    // The range of one code position's byte.
    TRange CodeRange(int64_t position) const;
    // The ranges of many, in any order: found in ascending order, so that a
    // long line is counted along once, not once for each.
    std::vector<TRange> CodeRanges(const std::vector<int64_t>& positions) const;

    const TCodeBuffer& Code() const { return *_code; }
    TRole RoleOf(int64_t position) const { return _roles[static_cast<size_t>(position)]; }
    // As --check finds them, in ascending position order.
    const std::vector<TUnmatched>& Unmatched() const { return _unmatched; }
    // In the order of their "{".
    const std::vector<TDefinition>& Definitions() const { return _definitions; }
    // The source text of a definition's body, its line ends kept.
    std::string_view BodyText(const TDefinition& definition) const;

private:
    void IndexLines();
    // Units of the encoding in the line's bytes from `from` to `to`.
    int64_t Units(size_t from, size_t to) const;

    std::string _text;
    TEncoding _encoding;
    std::vector<size_t> _lineStarts;
    std::unique_ptr<TCodeBuffer> _code;
    std::vector<size_t> _offsets;  // each code position's byte offset
    std::vector<TRole> _roles;
    std::vector<TUnmatched> _unmatched;
    std::vector<TDefinition> _definitions;
    // The last position found, where the next ascending one starts from.
    mutable size_t _lastOffset = 0;
    mutable TPosition _lastPosition;
};

}  // namespace duostack
