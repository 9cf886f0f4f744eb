#include "engine/machine.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace duostack {

TCellStack::~TCellStack() {
    if (_budget != nullptr) _budget->Give(_capacity * sizeof(Cell));
    delete[] _cells;
}

int32_t TCellStack::RemoveAt(int64_t index) {
    const int32_t removed = At(index);
    if (index >= _count / 2) {
        for (int64_t i = index; i + 1 < _count; ++i) _cells[Slot(i)] = _cells[Slot(i + 1)];
    } else {
        for (int64_t i = index; i > 0; --i) _cells[Slot(i)] = _cells[Slot(i - 1)];
        _head = (_head + 1) & (_capacity - 1);
    }
    --_count;
    return removed;
}

bool TCellStack::Grow() {
    const uint64_t capacity = _capacity == 0 ? 16 : _capacity * 2;
    if (capacity > SIZE_MAX / sizeof(Cell)) return false;
    const size_t added = (capacity - _capacity) * sizeof(Cell);
    if (_budget != nullptr && !_budget->Take(added)) return false;
    Cell* cells = new (std::nothrow) Cell[capacity];
    if (cells == nullptr) {
        if (_budget != nullptr) _budget->Give(added);
        return false;
    }
    // Unroll the ring so the bottom cell lands at slot 0.
    for (int64_t i = 0; i < _count; ++i) cells[i] = _cells[Slot(i)];
    delete[] _cells;
    _cells = cells;
    _capacity = capacity;
    _head = 0;
    return true;
}

TCodeBuffer::TCodeBuffer(std::string_view code) : TCodeBuffer() {
    Append(reinterpret_cast<const uint8_t*>(code.data()), code.size());
    Seal();
}

void TCodeBuffer::Append(const uint8_t* bytes, size_t size) {
    if (size == 0) return;
    _bytes.resize(static_cast<size_t>(_length));
    _bytes.insert(_bytes.end(), bytes, bytes + size);
    _length = static_cast<int64_t>(_bytes.size());
    _bytes.resize(_bytes.size() + kSlack, 0);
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

TMachine::~TMachine() {
    _budget.Give(_frameCapacity * sizeof(TFrame));
    delete[] _frames;
}

void TMachine::DefineMacro(uint8_t name, const TCodeView& body) {
    _macros.Set(name, body);
    _dispatch[0][name] = body.length > 0 ? static_cast<uint8_t>(TOp::Invoke) : kCommandOps[name];
}

void TMachine::Retain(std::shared_ptr<const TCodeBuffer> code) {
    if (std::find(_retained.begin(), _retained.end(), code) == _retained.end()) {
        _retained.push_back(std::move(code));
    }
}

bool TMachine::GrowFrames() {
    const size_t capacity = _frameCapacity == 0 ? 64 : _frameCapacity * 2;
    const size_t added = (capacity - _frameCapacity) * sizeof(TFrame);
    if (!_budget.Take(added)) return false;
    TFrame* frames = new (std::nothrow) TFrame[capacity];
    if (frames == nullptr) {
        _budget.Give(added);
        return false;
    }
    if (_frameCapacity != 0) std::memcpy(frames, _frames, _frameCapacity * sizeof(TFrame));
    delete[] _frames;
    _frames = frames;
    _frameCapacity = capacity;
    return true;
}

TCodeView MacroCode(const TMachine& machine, uint8_t m) { return machine._macros.Entry(m); }

const char* OpName(TOp op) {
    switch (op) {
        case TOp::Nop: return "nop";
        case TOp::Raw: return "raw";
        case TOp::Invoke: return "macro";
#define DUOSTACK_NAME(op, ch, name) \
    case TOp::op: return name;
            DUOSTACK_COMMANDS(DUOSTACK_NAME)
#undef DUOSTACK_NAME
    }
    return "?";
}

}  // namespace duostack
