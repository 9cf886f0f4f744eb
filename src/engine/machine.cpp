#include "engine/machine.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace duostack {

TCellStack::~TCellStack() {
    if (_budget != nullptr) _budget->Give(static_cast<size_t>(_limit - _store) * sizeof(Cell));
    delete[] _store;
}

int32_t TCellStack::RemoveAt(int64_t index) {
    Cell* cell = _bottom + index;
    const int32_t removed = *cell;
    // The top two cells always close up from above, as the compiled loop
    // drops them, so both leave the store in the same shape.
    if (index >= Count() / 2 || index >= Count() - 2) {
        std::memmove(cell, cell + 1, static_cast<size_t>(_end - cell - 1) * sizeof(Cell));
        --_end;
    } else {
        std::memmove(_bottom + 1, _bottom, static_cast<size_t>(index) * sizeof(Cell));
        ++_bottom;
    }
    return removed;
}

bool TCellStack::MakeRoom(bool atTop) {
    const size_t capacity = static_cast<size_t>(_limit - _store);
    const size_t count = static_cast<size_t>(Count());
    const size_t free = capacity - count;
    if (capacity != 0 && free >= capacity / 4) {
        // Enough room at the other end: split it evenly. The next move
        // comes only after capacity / 8 more cells, so moving is O(1)
        // amortised.
        Cell* bottom = _store + free / 2;
        std::memmove(bottom, _bottom, count * sizeof(Cell));
        _bottom = bottom;
        _end = bottom + count;
        return true;
    }
    const size_t grown = capacity == 0 ? 16 : capacity * 2;
    if (grown > SIZE_MAX / sizeof(Cell)) return false;
    const size_t added = (grown - capacity) * sizeof(Cell);
    if (_budget != nullptr && !_budget->Take(added)) return false;
    Cell* store = new (std::nothrow) Cell[grown];
    if (store == nullptr) {
        if (_budget != nullptr) _budget->Give(added);
        return false;
    }
    // Cells that only ever grow at the top stay at the start of the block,
    // so a stack used as a stack needs no more store than a vector would.
    Cell* bottom = atTop ? store : store + (grown - count);
    if (count != 0) std::memcpy(bottom, _bottom, count * sizeof(Cell));
    delete[] _store;
    _store = store;
    _limit = store + grown;
    _bottom = bottom;
    _end = bottom + count;
    return true;
}

TCodeBuffer::TCodeBuffer(std::string_view code) {
    Append(reinterpret_cast<const uint8_t*>(code.data()), code.size());
    Seal();
}

void TCodeBuffer::Append(const uint8_t* bytes, size_t size) {
    if (size == 0) return;
    _bytes.insert(_bytes.end(), bytes, bytes + size);
    _length = static_cast<int64_t>(_bytes.size());
    _sealed = false;
}

void TCodeBuffer::Seal() {
    // One pass pairs every bracket kind as a nesting scan would; the
    // partner of a double quote is simply the next one.
    const size_t n = static_cast<size_t>(_length);
    _partners.assign(n, -1);
    std::vector<int64_t> open[3];
    auto pair = [&](std::vector<int64_t>& stack, size_t close) {
        if (stack.empty()) return;
        const int64_t opener = stack.back();
        stack.pop_back();
        _partners[static_cast<size_t>(opener)] = static_cast<int64_t>(close);
        _partners[close] = opener;
    };
    for (size_t p = 0; p < n; ++p) {
        switch (_bytes[p]) {
            case '[': open[0].push_back(static_cast<int64_t>(p)); break;
            case '(': open[1].push_back(static_cast<int64_t>(p)); break;
            case '{': open[2].push_back(static_cast<int64_t>(p)); break;
            case ']': pair(open[0], p); break;
            case ')': pair(open[1], p); break;
            case '}': pair(open[2], p); break;
            default: break;
        }
    }
    int64_t next = -1;
    for (size_t p = n; p-- > 0;) {
        if (_bytes[p] == '"') {
            _partners[p] = next;
            next = static_cast<int64_t>(p);
        }
    }
    _sealed = true;
}

Text TCodeView::ToText() const {
    Text text(static_cast<size_t>(length), u'\0');
    for (int64_t i = 0; i < length; ++i) text[static_cast<size_t>(i)] = At(i);
    return text;
}

TMachine::TMachine(TMachineOptions options) : _budget(options.memoryLimit) {
    _dispatch[0] = kCommandOps;
    _dispatch[1] = kCommandOps;
}

void TMachine::DefineMacro(uint8_t name, const TCodeView& body) {
    const bool was = _macros.IsDefined(name);
    _macros.Set(name, body);
    _dispatch[0][name] = body.length > 0 ? static_cast<uint8_t>(TOp::Invoke) : kCommandOps[name];
    if (was != (body.length > 0)) ++_macroSetVersion;
}

void TMachine::Retain(std::shared_ptr<const TCodeBuffer> code) {
    if (std::find(_retained.begin(), _retained.end(), code) == _retained.end()) {
        _retained.push_back(std::move(code));
    }
}

}  // namespace duostack
