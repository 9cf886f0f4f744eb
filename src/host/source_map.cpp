/*
 * Maps code positions to places in a source and back. One pass over the bytes fills three tables
 * with an entry per line; Locate answers by a binary search in them and, where it can, a
 * subtraction. Lookups that start from a place go through Walk, which rescans one line from its
 * first byte and hands its instructions to a visitor until that answers false.
 */
#include "host/source_map.h"

#include <algorithm>
#include <cstdint>

#include <string>

#include "engine/source.h"

namespace duostack {

TLineIndex::TLineIndex(const TSourceText& source, const TCodeBuffer& code)
    : _source(source), _runnable(code) {
    const std::string& raw = source.raw;
    constexpr int64_t kNone = INT64_MAX;
    int64_t position = 0;
    _lineStart.push_back(0);
    _firstOnLine.push_back(0);
    _droppedAt.push_back(kNone);
    for (size_t i = 0; i < raw.size(); ++i) {
        const uint8_t byte = static_cast<uint8_t>(raw[i]);
        // The same count as Locate's: bytes before codeFrom are no code.
        if (i >= source.codeFrom && IsCodeByte(byte)) {
            ++position;
        } else if (byte != 10 && _droppedAt.back() == kNone) {
            // Only the first dropped byte matters. In "ab\0c" this becomes 2: a and b are found by
            // subtraction, c needs a walk.
            _droppedAt.back() = position;
        }
        if (byte == 10) {
            _lineStart.push_back(i + 1);
            _firstOnLine.push_back(position);
            _droppedAt.push_back(kNone);
        }
    }
    _length = position;
}

TSourceText::TLocation TLineIndex::Locate(int64_t position) const {
    if (position < 0 || position >= _length) return {};
    // The last line that begins at or before it: empty lines before a
    // line share its first position, and come first.
    const auto after = std::upper_bound(_firstOnLine.begin(), _firstOnLine.end(), position);
    const int64_t line = after - _firstOnLine.begin();
    const size_t index = static_cast<size_t>(line - 1);
    if (position < _droppedAt[index]) return {line, position - _firstOnLine[index] + 1};
    TSourceText::TLocation found{};
    Walk(line, 0, [&](int64_t at, int64_t p) {
        if (p != position) return true;
        found = {line, at};
        return false;
    });
    return found;
}

void TLineIndex::AppendTracePlace(int64_t inCode, const TStepInfo& step, int64_t lineOffset,
                                  std::string& out) const {
    const TSourceText::TLocation at = Locate(inCode);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a
    // literal + string chain.
    if (at.line == 0) {
        // Code of no source this index knows: its own position, from 1.
        out += '+';
        out += std::to_string(step.position + 1);
        return;
    }
    out += std::to_string(at.line + lineOffset);
    out += ':';
    out += std::to_string(at.column);
    if (step.macro != kMainProgram) {
        out += " body=";
        out += std::to_string(step.position + 1);
    }
}

template <typename TVisit>
void TLineIndex::Walk(int64_t line, int64_t column, TVisit&& visit) const {
    if (line < 1 || line > Lines()) return;
    const std::string& raw = _source.raw;
    int64_t position = _firstOnLine[static_cast<size_t>(line - 1)];
    int64_t at = 1;
    for (size_t i = _lineStart[static_cast<size_t>(line - 1)]; i < raw.size(); ++i, ++at) {
        const uint8_t byte = static_cast<uint8_t>(raw[i]);
        if (byte == 10) return;
        if (i < _source.codeFrom || !IsCodeByte(byte)) continue;
        // Instructions left of `column` are not visited but still counted below, or the positions
        // handed on would be too low.
        if (at >= column && !visit(at, position)) return;
        ++position;
    }
}

int64_t TLineIndex::PositionAt(int64_t line, int64_t column) const {
    int64_t found = -1;
    Walk(line, column, [&](int64_t at, int64_t position) {
        // The visitor sees one instruction at most. If it stands to the right of the column asked
        // for, that byte is no instruction and -1 stays.
        if (column == 0 || at == column) found = position;
        return false;
    });
    return found;
}

int64_t TLineIndex::BreakpointAt(int64_t line, int64_t column) const {
    int64_t found = -1;
    Walk(line, column, [&](int64_t, int64_t position) {
        if (!_runnable.At(position)) return true;
        found = position;
        return false;
    });
    return found;
}

std::vector<TSourceText::TLocation> TLineIndex::Instructions(TSourceText::TLocation from,
                                                             TSourceText::TLocation to,
                                                             size_t limit) const {
    std::vector<TSourceText::TLocation> out;
    const int64_t last = to.line < Lines() ? to.line : Lines();
    for (int64_t line = from.line < 1 ? 1 : from.line; line <= last; ++line) {
        Walk(line, line == from.line ? from.column : 1, [&](int64_t at, int64_t position) {
            // Tested before the append, so a limit of 0 gives an empty list. False ends this
            // line's walk only, hence the second test after it.
            if (out.size() == limit || (line == to.line && to.column != 0 && at > to.column)) {
                return false;
            }
            if (_runnable.At(position)) out.push_back({line, at});
            return true;
        });
        if (out.size() == limit) break;
    }
    return out;
}

}  // namespace duostack
