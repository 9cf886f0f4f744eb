// The machine state every instruction works on: two stacks of 16-bit cells,
// the code buffers, the macro table and the three flags.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "console/text.h"
#include "engine/commands.h"
#include "engine/memory.h"
#include "engine/partners.h"

namespace duostack {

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
    // Bytes that Take would still grant.
    size_t Available() const { return _limit == 0 ? SIZE_MAX : _limit - _used; }

private:
    size_t _limit;
    size_t _used = 0;
};

// A stack of cells in one block with free room at both ends, so that
// pushes and removals at the top and the bottom ("$" and "s" move cells
// between them) cost O(1) amortised, and the top is a plain pointer the
// compiled loop can keep in a register. Index 0 is the bottom cell,
// Count() - 1 the top.
class TCellStack {
public:
    explicit TCellStack(TMemoryBudget* budget = nullptr) : _budget(budget) {}
    ~TCellStack();
    TCellStack(const TCellStack&) = delete;
    TCellStack& operator=(const TCellStack&) = delete;

    int64_t Count() const { return _end - _bottom; }

    // In-place access to a cell in use; `index` is 0 to Count() - 1.
    Cell At(int64_t index) const { return _bottom[index]; }
    void Set(int64_t index, int32_t value) { _bottom[index] = static_cast<Cell>(value); }

    // A top or second cell that is not there reads as 0.
    Cell Top() const { return Count() > 0 ? _end[-1] : 0; }
    Cell Second() const { return Count() > 1 ? _end[-2] : 0; }

    // Both store the value modulo 65536; false when the store cannot grow.
    bool PushTop(int32_t value) {
        if (_end == _limit && !MakeRoom(true)) return false;
        *_end++ = static_cast<Cell>(value);
        return true;
    }
    bool PushBottom(int32_t value) {
        if (_bottom == _store && !MakeRoom(false)) return false;
        *--_bottom = static_cast<Cell>(value);
        return true;
    }
    // Removes the cell at `index` (0 to Count() - 1) and returns its value.
    // Moves the shorter side, so the top, second and bottom cost O(1).
    int32_t RemoveAt(int64_t index);

    // For the compiled loops, which keep a stack in registers: the store as
    // pointers, store <= bottom <= end <= limit, the cells in use from
    // bottom up to end. A loop may move bottom and end within the store and
    // write the cells between them, and hands both back with SetEnds before
    // anything else touches the stack; it never grows the store itself.
    struct TSpan {
        Cell* store;
        Cell* bottom;
        Cell* end;
        Cell* limit;
    };
    TSpan Span() const { return {_store, _bottom, _end, _limit}; }
    // Room for one more cell at the top (the bottom), made as a push there
    // would make it; false when the store is full and cannot grow.
    bool ReserveTop() { return _end != _limit || MakeRoom(true); }
    bool ReserveBottom() { return _bottom != _store || MakeRoom(false); }
    void SetEnds(Cell* bottom, Cell* end) {
        _bottom = bottom;
        _end = end;
    }

    // The cells and the shape of the block that holds them (its size, the
    // room below the bottom, what each end used), so that a stack put back
    // grows and meets the memory limit exactly as the original would.
    struct TCopy {
        std::vector<Cell> cells;  // bottom first
        size_t capacity = 0;
        size_t below = 0;
        size_t bottomRoom = 0;
        size_t topRoom = 0;
    };
    TCopy Copy() const;
    // False, with the stack as it was, when the budget or the allocator
    // refuses the block.
    bool Restore(const TCopy& copy);

private:

    // Moves the cells within the store or into a larger one so that the
    // given end has room; false when the store is full and cannot grow.
    bool MakeRoom(bool atTop);
    // Moves the cells into a new store of `cells`; false when the budget or
    // the allocator refuses it.
    bool Grow(size_t cells, bool atTop);
    // How much of `free` room to leave below the bottom when the cells move:
    // in proportion to what each end used since they last moved.
    size_t BottomRoom(size_t free, bool atTop) const;
    // Moves the cells into `store` (the current one or a new one) with
    // `bottomRoom` free cells below them.
    void Place(Cell* store, size_t capacity, size_t bottomRoom);

    TMemoryBudget* _budget;
    Cell* _store = nullptr;   // the block
    Cell* _limit = nullptr;   // its end
    Cell* _bottom = nullptr;  // the bottom cell
    Cell* _end = nullptr;     // one past the top cell
    // The room at each end when the cells last moved.
    size_t _bottomRoom = 0;
    size_t _topRoom = 0;
};

// A run of code: one byte per instruction. Partners of the paired
// characters are computed once, so a jump never scans.
class TCodeBuffer {
public:
    TCodeBuffer() = default;
    // A sealed buffer of `code`.
    explicit TCodeBuffer(std::string_view code);
    // The same bytes, sealed if `other` is.
    TCodeBuffer(const TCodeBuffer& other);
    TCodeBuffer& operator=(const TCodeBuffer&) = delete;

    // Loading: append code bytes, then Seal() once before running. Room
    // reserved for all of them first makes appending copy each byte once.
    void Reserve(size_t size);
    void Append(const uint8_t* bytes, size_t size);
    void Seal();

    const uint8_t* Bytes() const { return _bytes.As<uint8_t>(); }
    int64_t Length() const { return _length; }
    bool Sealed() const { return _sealed; }

    // The partner FindMatch would find from the paired character at
    // `position`, or -1 when there is none: for "[" and "(" the closing
    // bracket forward, for "]" and ")" the opening one backward, for "{" its
    // "}", for a double quote the next double quote.
    int64_t Partner(int64_t position) const { return _partners.Partner(position); }
    // The paired characters in order, by words of 64 positions (see
    // TPartnerTable::ForEachWord and VisitWord).
    template <typename TWords>
    void ForEachPairedWord(TWords&& words) const {
        _partners.ForEachWord(words);
    }

private:
    TBlock _bytes;
    int64_t _length = 0;
    TPartnerTable _partners;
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

// Which macro a code view belongs to: a character code, or the main program.
using TMacroId = int16_t;
inline constexpr TMacroId kMainProgram = -1;

// One level of macro invocation: where the caller resumes.
struct TFrame {
    int64_t position;  // of the invoking character in the caller
    TMacroId macro;    // the caller's macro, or kMainProgram
    uint8_t invoker;   // the invoking character
    // For a call made by machine code: which of its region's calls it was,
    // for its return. The interpreter neither reads nor needs it.
    uint32_t resume = 0;
};
static_assert(sizeof(TFrame) == 16 && offsetof(TFrame, resume) == 12);

struct TMachineOptions {
    size_t memoryLimit = 0;  // bytes for stacks and frames; 0: no limit
};

// Everything a program can change: both stacks, the macro table, the mode
// and the skip and raw flags. Runs (engine/run.h) execute on it.
class TMachine {
public:
    explicit TMachine(TMachineOptions options = {});
    TMachine(const TMachine&) = delete;
    TMachine& operator=(const TMachine&) = delete;

    TCellStack& Stack0() { return _stack0; }
    TCellStack& Stack1() { return _stack1; }
    const TCellStack& Stack0() const { return _stack0; }
    const TCellStack& Stack1() const { return _stack1; }
    TCellStack& Active() { return _mode == 0 ? _stack0 : _stack1; }
    TCellStack& Other() { return _mode == 0 ? _stack1 : _stack0; }

    // 0: stack 0 is active; 1: stack 1.
    uint8_t Mode() const { return _mode; }
    void SwitchMode() { _mode ^= 1; }
    // The next instruction is skipped ("?" and "!").
    bool SkipNext() const { return _skipNext != 0; }
    void SetSkipNext(bool on) { _skipNext = on ? 1 : 0; }
    // The next instruction runs as its command even if it has a macro ("_").
    bool RawNext() const { return _rawNext != 0; }
    void SetRawNext(bool on) { _rawNext = on ? 1 : 0; }

    const TMacroTable& Macros() const { return _macros; }
    // Replaces the macro of `name`; an empty body removes it.
    void DefineMacro(uint8_t name, const TCodeView& body);
    // Changes whenever a definition adds or removes a macro character: code
    // compiled for one set of macro characters is valid while this holds.
    uint64_t MacroSetVersion() const { return _macroSetVersion; }
    // Changes with every definition.
    uint64_t MacroVersion() const { return _macroVersion; }
    // The op that runs for `c`, with and without macro lookup.
    TOp Dispatch(bool raw, uint8_t c) const { return static_cast<TOp>(_dispatch[raw ? 1 : 0][c]); }

    TMemoryBudget& Budget() { return _budget; }
    // Keeps a program alive for as long as macros may point into it.
    void Retain(std::shared_ptr<const TCodeBuffer> code);
    // Reused by the input commands, so a read allocates nothing per step.
    Text& LineBuffer() { return _line; }

private:
    TMemoryBudget _budget;
    TCellStack _stack0{&_budget};
    TCellStack _stack1{&_budget};
    TMacroTable _macros;
    uint8_t _mode = 0;
    int32_t _skipNext = 0;
    int32_t _rawNext = 0;
    uint64_t _macroSetVersion = 1;
    uint64_t _macroVersion = 1;
    Text _line;
    std::array<std::array<uint8_t, 256>, 2> _dispatch;
    std::vector<std::shared_ptr<const TCodeBuffer>> _retained;
};

// The code of macro `m` as the table holds it now.
inline TCodeView MacroCode(const TMachine& machine, uint8_t m) { return machine.Macros().Entry(m); }

}  // namespace duostack
