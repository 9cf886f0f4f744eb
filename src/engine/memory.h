// Blocks of memory for what grows with a program's length: the code, its
// partner table, the compiled form, the source text. Each is allocated
// once at its final size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace duostack {

// Blocks of this size and more are mapped apart, aligned to it and asked
// for huge pages: where a page fault costs microseconds (a virtual machine),
// faulting in a large program 4 KiB at a time costs more than reading it.
inline constexpr size_t kHugeBlock = size_t{2} << 20;

// One block of zeroed memory, owned.
class TBlock {
public:
    TBlock() = default;
    // Throws std::bad_alloc when there is no memory for it.
    explicit TBlock(size_t bytes);
    ~TBlock() { Release(); }
    TBlock(TBlock&& other) noexcept { *this = static_cast<TBlock&&>(other); }
    TBlock& operator=(TBlock&& other) noexcept;
    TBlock(const TBlock&) = delete;
    TBlock& operator=(const TBlock&) = delete;

    template <typename T>
    T* As() const {
        return static_cast<T*>(_data);
    }
    size_t Size() const { return _size; }

private:
    void Release();

    void* _data = nullptr;
    size_t _size = 0;
    bool _mapped = false;
};

}  // namespace duostack
