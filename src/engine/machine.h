// The machine state every instruction works on: two stacks of 16-bit cells,
// the code buffers, the macro table and the three flags.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "console/text.h"
#include "engine/commands.h"

namespace duostack {

using Cell = uint16_t;

// Rotates left by one bit within 16 bits: bit 15 becomes bit 0.
constexpr Cell Rotl16(Cell v) { return static_cast<Cell>((v << 1) | (v >> 15)); }

// A ceiling on the memory a machine's stacks and frames may take, so that a
// runaway program meets an error stop instead of the system's OOM killer.
class TMemoryBudget {
public:
    explicit TMemoryBudget(size_t limit = 0) : _limit(limit) {}
    // Accounts `bytes` more; false (and nothing accounted) past the limit.
    bool Take(size_t bytes) {
        if (_limit != 0 && (bytes > _limit || _used > _limit - bytes)) return false;
        _used += bytes;
        return true;
    }
    void Give(size_t bytes) { _used -= bytes; }
    size_t Used() const { return _used; }

private:
    size_t _limit;
    size_t _used = 0;
};

// A stack of cells, held in a ring so that pushes and removals at both ends
// cost O(1) amortised ("$" and "s" move cells between the ends). Index 0 is
// the bottom cell, Count() - 1 the top.
class TCellStack {
public:
    explicit TCellStack(TMemoryBudget* budget = nullptr) : _budget(budget) {}
    ~TCellStack();
    TCellStack(const TCellStack&) = delete;
    TCellStack& operator=(const TCellStack&) = delete;

    int64_t Count() const { return _count; }

    // In-place access to a cell in use; `index` is 0 to Count() - 1.
    Cell At(int64_t index) const { return _cells[Slot(index)]; }
    void Set(int64_t index, int32_t value) { _cells[Slot(index)] = static_cast<Cell>(value); }

    // A top or second cell that is not there reads as 0.
    Cell Top() const { return _count > 0 ? _cells[Slot(_count - 1)] : 0; }
    Cell Second() const { return _count > 1 ? _cells[Slot(_count - 2)] : 0; }

    // Both store the value modulo 65536; false when the store cannot grow.
    bool PushTop(int32_t value) {
        if (static_cast<uint64_t>(_count) == _capacity && !Grow()) return false;
        ++_count;
        _cells[Slot(_count - 1)] = static_cast<Cell>(value);
        return true;
    }
    bool PushBottom(int32_t value) {
        if (static_cast<uint64_t>(_count) == _capacity && !Grow()) return false;
        _head = (_head - 1) & (_capacity - 1);
        ++_count;
        _cells[_head] = static_cast<Cell>(value);
        return true;
    }
    // Removes the cell at `index` (0 to Count() - 1) and returns its value.
    // Moves the shorter side, so the top, second and bottom cost O(1).
    int32_t RemoveAt(int64_t index);

private:
    uint64_t Slot(int64_t index) const {
        return (_head + static_cast<uint64_t>(index)) & (_capacity - 1);
    }
    bool Grow();

    TMemoryBudget* _budget;
    Cell* _cells = nullptr;
    uint64_t _capacity = 0;  // 0 or a power of two
    uint64_t _head = 0;      // slot of the bottom cell
    int64_t _count = 0;
};

// A run of code: one byte per instruction. Partners of the paired
// characters are computed once, so a jump never scans. The main program's
// store carries 18 zero bytes of slack after its code.
class TCodeBuffer {
public:
    static constexpr int64_t kSlack = 18;

    TCodeBuffer() : _bytes(1, 0) {}
    // A sealed buffer of `code`, with slack.
    explicit TCodeBuffer(std::string_view code);

    // Loading: append code bytes, then Seal() once before running.
    void Append(const uint8_t* bytes, size_t size);
    void Seal();

    const uint8_t* Bytes() const { return _bytes.data(); }
    int64_t Length() const { return _length; }
    bool Sealed() const { return _sealed; }

    // The partner FindMatch would find from the paired character at
    // `position`, or -1 when there is none: for "[" and "(" the closing
    // bracket forward, for "]" and ")" the opening one backward, for "{" its
    // "}", for a double quote the next double quote.
    int64_t Partner(int64_t position) const { return _partners[static_cast<size_t>(position)]; }

private:
    std::vector<uint8_t> _bytes;
    int64_t _length = 0;
    std::vector<int64_t> _partners;
    bool _sealed = false;
};

// A window onto a sealed buffer: the main program, or a macro body, which is
// always a stretch of the code that defined it. Partners that lie outside
// the window are no partners, exactly as a scan confined to it would find.
struct TCodeView {
    const TCodeBuffer* root = nullptr;
    int64_t offset = 0;
    int64_t length = 0;

    uint8_t At(int64_t p) const { return root->Bytes()[offset + p]; }
    int64_t Partner(int64_t p) const {
        const int64_t q = root->Partner(offset + p) - offset;
        return q >= 0 && q < length ? q : -1;
    }
    Text ToText() const;
};

// 256 macro texts, indexed by character code; an entry is a macro when its
// text is not empty. Texts are held as views of the code that defined them.
class TMacroTable {
public:
    const TCodeView& Entry(uint8_t name) const { return _entries[name]; }
    bool IsDefined(uint8_t name) const { return _entries[name].length > 0; }
    void Set(uint8_t name, const TCodeView& body) { _entries[name] = body; }

private:
    std::array<TCodeView, 256> _entries{};
};

// One level of macro invocation: where the caller resumes.
struct TFrame {
    int64_t position;  // of the invoking character in the caller
    int16_t macro;     // the caller's macro, or -1 for the main program
    uint8_t invoker;   // the invoking character
};

struct TMachineOptions {
    size_t memoryLimit = 0;  // bytes for stacks and frames; 0: no limit
};

class TMachine {
public:
    explicit TMachine(TMachineOptions options = {});
    TMachine(const TMachine&) = delete;
    TMachine& operator=(const TMachine&) = delete;
    ~TMachine();

    TCellStack& Active() { return _mode == 0 ? _stack0 : _stack1; }
    TCellStack& Other() { return _mode == 0 ? _stack1 : _stack0; }

    // Replaces the macro of `name`; an empty body removes it.
    void DefineMacro(uint8_t name, const TCodeView& body);
    // The op that runs for `c`, with and without macro lookup.
    TOp Dispatch(bool raw, uint8_t c) const { return static_cast<TOp>(_dispatch[raw ? 1 : 0][c]); }

    // Keeps a program alive for as long as macros may point into it.
    void Retain(std::shared_ptr<const TCodeBuffer> code);

    TMemoryBudget _budget;
    TCellStack _stack0{&_budget};
    TCellStack _stack1{&_budget};
    TMacroTable _macros;
    uint8_t _mode = 0;
    int32_t _skipNext = 0;
    int32_t _rawNext = 0;

    // The run loop's frames, kept between runs so their store is reused.
    TFrame* _frames = nullptr;
    size_t _frameCapacity = 0;
    bool GrowFrames();

    // Reused by the input commands, so a read allocates nothing per step.
    Text _line;

private:
    std::array<std::array<uint8_t, 256>, 2> _dispatch;
    std::vector<std::shared_ptr<const TCodeBuffer>> _retained;
};

// The compiled form of entry `m`: a view of its current text.
TCodeView MacroCode(const TMachine& machine, uint8_t m);

}  // namespace duostack
