/*
 * Translates between byte offsets in a document's text, protocol positions, and code positions,
 * which number the instruction bytes alone. An edit rebuilds the line index at once, so the next
 * edit of a batch is resolved against the text the last one left. The code, roles, definitions and
 * unmatched list wait for Analyse, so lookups by code position need it after an edit. PositionOf
 * keeps its last result in mutable members, so calls on one document must not overlap between
 * threads.
 */
#include "lsp/document.h"

#include <algorithm>

#include "engine/commands.h"
#include "engine/source.h"
#include "host/loader.h"

namespace duostack {

namespace {

// UTF-16 code units of the character a byte begins: a continuation byte
// belongs to the character before it.
int UnitsOfByte(uint8_t byte) {
    if ((byte & 0xC0) == 0x80) return 0;
    // Four-byte UTF-8 characters lie past U+FFFF and take a surrogate pair: the bytes of 😀 count
    // 2, 0, 0, 0.
    return byte >= 0xF0 ? 2 : 1;
}

}  // namespace

TDocument::TDocument(std::string text, TEncoding encoding)
    : _text(std::move(text)), _encoding(encoding) {
    IndexLines();
    Analyse();
}

void TDocument::SetText(std::string text) {
    _text = std::move(text);
    IndexLines();
}

void TDocument::Replace(const TRange& range, std::string_view with) {
    size_t from = OffsetOf(range.start);
    size_t to = OffsetOf(range.end);
    if (to < from) std::swap(from, to);
    _text.replace(from, to - from, with);
    IndexLines();
}

// Lines end at "\n", "\r\n" or a lone "\r", as the protocol counts them.
void TDocument::IndexLines() {
    _lineStarts.assign(1, 0);
    for (size_t i = 0; i < _text.size(); ++i) {
        const char c = _text[i];
        // Steps onto the "\n" while c still holds "\r", so the pair ends one line: "a\r\nb" has
        // starts 0 and 3.
        if (c == '\r' && i + 1 < _text.size() && _text[i + 1] == '\n') ++i;
        if (c == '\n' || c == '\r') _lineStarts.push_back(i + 1);
    }
    _lastOffset = 0;
    _lastPosition = {};
}

int64_t TDocument::Units(size_t from, size_t to) const {
    if (_encoding == TEncoding::Utf8) return static_cast<int64_t>(to - from);
    int64_t units = 0;
    for (size_t i = from; i < to; ++i) units += UnitsOfByte(static_cast<uint8_t>(_text[i]));
    return units;
}

TPosition TDocument::PositionOf(size_t offset) const {
    offset = std::min(offset, _text.size());
    const auto next = std::upper_bound(_lineStarts.begin(), _lineStarts.end(), offset);
    const auto line = static_cast<int64_t>(next - _lineStarts.begin()) - 1;
    const size_t start = _lineStarts[static_cast<size_t>(line)];
    // Ascending offsets on one line (tokens, diagnostics) count on from the
    // last one, so a long line is not counted again for each.
    TPosition position{line, 0};
    if (_lastPosition.line == line && _lastOffset <= offset && _lastOffset >= start) {
        position.character = _lastPosition.character + Units(_lastOffset, offset);
    } else {
        position.character = Units(start, offset);
    }
    _lastOffset = offset;
    _lastPosition = position;
    return position;
}

size_t TDocument::OffsetOf(TPosition position) const {
    if (position.line < 0) return 0;
    if (static_cast<size_t>(position.line) >= _lineStarts.size()) return _text.size();
    const size_t line = static_cast<size_t>(position.line);
    const size_t start = _lineStarts[line];
    size_t end = line + 1 < _lineStarts.size() ? _lineStarts[line + 1] : _text.size();
    // Leaves the line break out, so a character past the end lands before it and not on the next
    // line.
    if (end > start && _text[end - 1] == '\n') --end;
    if (end > start && _text[end - 1] == '\r') --end;
    if (position.character <= 0) return start;
    if (_encoding == TEncoding::Utf8) {
        return std::min(end, start + static_cast<size_t>(position.character));
    }
    int64_t units = 0;
    size_t at = start;
    while (at < end) {
        // A character wider than what is left of the count is not entered.
        size_t width = 1;
        while (at + width < end && (static_cast<uint8_t>(_text[at + width]) & 0xC0) == 0x80) {
            ++width;
        }
        const int taken = UnitsOfByte(static_cast<uint8_t>(_text[at]));
        if (units + taken > position.character) break;
        units += taken;
        at += width;
        if (units == position.character) break;
    }
    return at;
}

void TDocument::Analyse() {
    const size_t codeFrom = ScriptLineLength(_text);
    _offsets.clear();
    for (size_t i = codeFrom; i < _text.size(); ++i) {
        // Must pick the same bytes LoadCode keeps, since an index into _offsets is used as a code
        // position.
        if (IsCodeByte(static_cast<uint8_t>(_text[i]))) _offsets.push_back(i);
    }
    _code = std::make_unique<TCodeBuffer>();
    LoadCode(std::string_view(_text).substr(codeFrom), *_code);
    _unmatched = FindUnmatched(*_code);

    _roles.assign(_offsets.size(), TRole::Code);
    _definitions.clear();
    const uint8_t* bytes = _code->Bytes();
    WalkPairs(*_code, [&](const TPairing& pairing) {
        const int64_t p = pairing.position;
        const int64_t e = pairing.partner;
        // An empty pair such as two adjacent quotes has e = p + 1 and nothing inside to mark.
        if (e <= p + 1) return;
        if (pairing.character == kQuoteCharacter) {
            // The quotes themselves keep the role Code; the fill covers p + 1 to e - 1.
            std::fill(_roles.begin() + p + 1, _roles.begin() + e, TRole::Text);
        } else if (pairing.character == kDefineCharacter) {
            _roles[static_cast<size_t>(p + 1)] = TRole::Name;
            _definitions.push_back({p, e, bytes[p + 1]});
        }
    });
}

int64_t TDocument::CodeAt(size_t offset) const {
    const auto found = std::lower_bound(_offsets.begin(), _offsets.end(), offset);
    if (found == _offsets.end() || *found != offset) return -1;
    return found - _offsets.begin();
}

TRange TDocument::CodeRange(int64_t position) const {
    const size_t offset = OffsetOfCode(position);
    const TPosition start = PositionOf(offset);
    TPosition end = start;
    // Under UTF-16 a continuation byte is 0 units wide, so its range is empty.
    end.character += Units(offset, offset + 1);
    return {start, end};
}

std::vector<TRange> TDocument::CodeRanges(const std::vector<int64_t>& positions) const {
    // Sorts indexes instead of positions, so each range lands in its caller's slot: positions 7,
    // 2, 5 are visited as slots 1, 2, 0.
    std::vector<size_t> order(positions.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return positions[a] < positions[b]; });
    std::vector<TRange> ranges(positions.size());
    for (const size_t i : order) ranges[i] = CodeRange(positions[i]);
    return ranges;
}

std::string_view TDocument::BodyText(const TDefinition& definition) const {
    // Skips "{" and the name. In "{b}" both offsets are those of "}" and the body is empty. The
    // view points into _text and does not outlive an edit.
    const size_t from = OffsetOfCode(definition.open + 2);
    const size_t to = OffsetOfCode(definition.close);
    return std::string_view(_text).substr(from, to - from);
}

}  // namespace duostack
