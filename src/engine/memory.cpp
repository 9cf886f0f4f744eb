#include "engine/memory.h"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace duostack {

namespace {

#if defined(__linux__)
// Maps `bytes` at an address aligned to kHugeBlock, so that huge pages can
// back all of it rather than only its aligned middle; null on failure.
void* MapAligned(size_t bytes) {
    const size_t span = bytes + kHugeBlock;
    void* at = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(at);
    const uintptr_t aligned = (start + kHugeBlock - 1) & ~uintptr_t{kHugeBlock - 1};
    if (aligned > start) ::munmap(at, aligned - start);
    const uintptr_t end = aligned + bytes;
    if (start + span > end) ::munmap(reinterpret_cast<void*>(end), start + span - end);
    void* block = reinterpret_cast<void*>(aligned);
    ::madvise(block, bytes, MADV_HUGEPAGE);  // a hint; refused, the block still works
    return block;
}
#endif

}  // namespace

TBlock::TBlock(size_t bytes) {
    if (bytes == 0) return;
#if defined(__linux__)
    if (bytes >= kHugeBlock) {
        // Whole huge pages, so the last one is not left to small pages.
        const size_t rounded = (bytes + kHugeBlock - 1) & ~(kHugeBlock - 1);
        if (rounded < bytes) throw std::bad_alloc();
        _data = MapAligned(rounded);
        if (_data == nullptr) throw std::bad_alloc();
        _size = rounded;
        _mapped = true;
        return;
    }
#endif
    _data = std::calloc(bytes, 1);
    if (_data == nullptr) throw std::bad_alloc();
    _size = bytes;
}

TBlock& TBlock::operator=(TBlock&& other) noexcept {
    if (this != &other) {
        Release();
        _data = other._data;
        _size = other._size;
        _mapped = other._mapped;
        other._data = nullptr;
        other._size = 0;
        other._mapped = false;
    }
    return *this;
}

void TBlock::Release() {
#if defined(__linux__)
    if (_mapped) {
        ::munmap(_data, _size);
        _data = nullptr;
        return;
    }
#endif
    std::free(_data);
    _data = nullptr;
}

}  // namespace duostack
