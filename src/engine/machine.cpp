#include "engine/machine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace duostack {

namespace {

#if defined(__linux__)
// Stores of this size and more are mapped apart and asked for huge pages: a
// stack of a gigabyte otherwise spends most of its growth in page faults.
constexpr size_t kMappedStore = size_t{2} << 20;
#endif

Cell* NewStore(size_t cells) {
#if defined(__linux__)
    const size_t bytes = cells * sizeof(Cell);
    if (bytes >= kMappedStore) {
        void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return nullptr;
        ::madvise(at, bytes, MADV_HUGEPAGE);  // a hint; refused, the store still works
        return static_cast<Cell*>(at);
    }
#endif
    return new (std::nothrow) Cell[cells];
}

void FreeStore(Cell* store, [[maybe_unused]] size_t cells) {
#if defined(__linux__)
    if (cells * sizeof(Cell) >= kMappedStore) {
        ::munmap(store, cells * sizeof(Cell));
        return;
    }
#endif
    delete[] store;
}

}  // namespace

TCellStack::~TCellStack() {
    const size_t capacity = static_cast<size_t>(_limit - _store);
    if (_budget != nullptr) _budget->Give(capacity * sizeof(Cell));
    FreeStore(_store, capacity);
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

size_t TCellStack::BottomRoom(size_t free, bool atTop) const {
    const size_t top = static_cast<size_t>(_limit - _end);
    const size_t bottom = static_cast<size_t>(_bottom - _store);
    double usedTop = _topRoom > top ? static_cast<double>(_topRoom - top) : 0;
    double usedBottom = _bottomRoom > bottom ? static_cast<double>(_bottomRoom - bottom) : 0;
    (atTop ? usedTop : usedBottom) += 1;
    size_t share = static_cast<size_t>(static_cast<double>(free) * usedBottom / (usedTop + usedBottom));
    const size_t least = free / 16;
    share = std::clamp(share, least, free - least);
    // The end that asked gets at least one cell.
    return atTop ? std::min(share, free - 1) : std::max<size_t>(share, 1);
}

void TCellStack::Place(Cell* store, size_t capacity, size_t bottomRoom) {
    const size_t count = static_cast<size_t>(Count());
    Cell* bottom = store + bottomRoom;
    if (count != 0) std::memmove(bottom, _bottom, count * sizeof(Cell));
    _bottom = bottom;
    _end = bottom + count;
    _bottomRoom = bottomRoom;
    _topRoom = capacity - count - bottomRoom;
}

bool TCellStack::MakeRoom(bool atTop) {
    const size_t capacity = static_cast<size_t>(_limit - _store);
    const size_t count = static_cast<size_t>(Count());
    const size_t free = capacity - count;
    // Enough room at the other end: move the cells. Each end gets at least a
    // sixteenth of the free room, so the next move comes only after that
    // many pushes: O(1) amortised. A small store grows first: a stack that
    // drifts (a cell taken at one end and put at the other, round after
    // round) would move every few steps in it.
    constexpr size_t kMovesFrom = 256;
    if (free != 0 && free >= capacity / 4 && capacity >= kMovesFrom) {
        Place(_store, capacity, BottomRoom(free, atTop));
        return true;
    }

    // Double; where the budget or the allocator refuses that, take the
    // largest step the budget allows, or a smaller one the allocator gives,
    // down to a sixteenth, so each copy still pays for many pushes.
    const size_t maxCells = SIZE_MAX / sizeof(Cell);
    const size_t least = std::max<size_t>(1, capacity / 16);
    size_t tried = 0;
    for (size_t step = capacity == 0 ? 16 : capacity; step >= least; step /= 2) {
        if (step > maxCells - capacity) continue;
        // A step cut to what the budget has left may be smaller than a
        // sixteenth; it takes all of it, so it comes once.
        const size_t added =
            _budget != nullptr ? std::min(step, _budget->Available() / sizeof(Cell)) : step;
        if (added == 0) break;
        if (added == tried) continue;
        tried = added;
        if (Grow(capacity + added, atTop)) return true;
    }
    // The store stays as it is: the cells move if any room is left. Near the
    // limit the room shrinks by a share at each move, so a stack that keeps
    // growing meets the stop after a few moves, never one a step.
    if (free == 0) return false;
    Place(_store, capacity, BottomRoom(free, atTop));
    return true;
}

bool TCellStack::Grow(size_t cells, bool atTop) {
    const size_t capacity = static_cast<size_t>(_limit - _store);
    const size_t count = static_cast<size_t>(Count());
    const size_t added = (cells - capacity) * sizeof(Cell);
    if (_budget != nullptr && !_budget->Take(added)) return false;
    Cell* store = NewStore(cells);
    if (store == nullptr) {
        if (_budget != nullptr) _budget->Give(added);
        return false;
    }
    Cell* old = _store;
    Place(store, cells, BottomRoom(cells - count, atTop));
    FreeStore(old, capacity);
    _store = store;
    _limit = store + cells;
    return true;
}

TCellStack::TCopy TCellStack::Copy() const {
    TCopy copy;
    copy.cells.assign(_bottom, _end);
    copy.capacity = static_cast<size_t>(_limit - _store);
    copy.below = static_cast<size_t>(_bottom - _store);
    copy.bottomRoom = _bottomRoom;
    copy.topRoom = _topRoom;
    return copy;
}

bool TCellStack::Restore(const TCopy& copy) {
    const size_t capacity = static_cast<size_t>(_limit - _store);
    Cell* store = _store;
    if (copy.capacity != capacity) {
        if (_budget != nullptr) {
            _budget->Give(capacity * sizeof(Cell));
            if (!_budget->Take(copy.capacity * sizeof(Cell))) {
                _budget->Take(capacity * sizeof(Cell));  // what it had: cannot fail
                return false;
            }
        }
        store = copy.capacity != 0 ? NewStore(copy.capacity) : nullptr;
        if (store == nullptr && copy.capacity != 0) {
            if (_budget != nullptr) {
                _budget->Give(copy.capacity * sizeof(Cell));
                _budget->Take(capacity * sizeof(Cell));
            }
            return false;
        }
        FreeStore(_store, capacity);
        _store = store;
        _limit = store + copy.capacity;
    }
    _bottom = store + copy.below;
    _end = _bottom + copy.cells.size();
    if (!copy.cells.empty()) std::memcpy(_bottom, copy.cells.data(), copy.cells.size() * sizeof(Cell));
    _bottomRoom = copy.bottomRoom;
    _topRoom = copy.topRoom;
    return true;
}

TCodeBuffer::TCodeBuffer(std::string_view code) {
    Reserve(code.size());
    Append(reinterpret_cast<const uint8_t*>(code.data()), code.size());
    Seal();
}

TCodeBuffer::TCodeBuffer(const TCodeBuffer& other) {
    Reserve(static_cast<size_t>(other._length));
    Append(other.Bytes(), static_cast<size_t>(other._length));
    if (other._sealed) Seal();
}

void TCodeBuffer::Reserve(size_t size) {
    if (size <= _bytes.Size()) return;
    TBlock bytes(size);
    if (_length != 0) std::memcpy(bytes.As<uint8_t>(), Bytes(), static_cast<size_t>(_length));
    _bytes = std::move(bytes);
}

void TCodeBuffer::Append(const uint8_t* bytes, size_t size) {
    if (size == 0) return;
    const size_t length = static_cast<size_t>(_length);
    if (size > _bytes.Size() - length) Reserve(std::max(length + size, 2 * _bytes.Size()));
    std::memcpy(_bytes.As<uint8_t>() + length, bytes, size);
    _length += static_cast<int64_t>(size);
    _sealed = false;
}

void TCodeBuffer::Seal() {
    _partners.Build(Bytes(), _length);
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
    ++_macroVersion;
}

void TMachine::Retain(std::shared_ptr<const TCodeBuffer> code) {
    if (std::find(_retained.begin(), _retained.end(), code) == _retained.end()) {
        _retained.push_back(std::move(code));
    }
}

}  // namespace duostack
