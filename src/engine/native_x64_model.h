// The native tier's model of both stacks while a round is lowered: where
// each cell the code has touched is now (in memory, in a register, or a
// known value) and which registers are taken. Pure bookkeeping: lowering
// emits the moves it implies.
//
// Registers: r15 holds the state, r14 the step count at the start of the
// round, r12/r13 the tops and rbx/rbp the bottoms of stacks 0/1; cells live
// in rsi, rdi and r8 to r11, with only their low 16 bits meaningful; rax,
// rcx and rdx are scratch.
#pragma once

#include <cstdint>
#include <vector>

namespace duostack::x64 {

inline constexpr int kCellRegisters[] = {6, 7, 8, 9, 10, 11};  // rsi, rdi, r8..r11
// A function's entry and return keep the top cell of stack i, where the
// check point after them makes sure it is there, in kPassed[i] as well as
// in memory: the cell goes across the call with no load after its store.
inline constexpr int kPassed[2] = {6, 7};  // rsi, rdi
inline constexpr int kRax = 0;
inline constexpr int kRcx = 1;

// The machine code could not be made; the loop stays with the interpreter.
struct TCannot {};

// Where one cell of the model is: as in memory, in a register, or a known
// value.
struct TModelCell {
    enum TKind : uint8_t { Mem, Reg, Const };
    TKind kind = Mem;
    int reg = -1;
    uint16_t value = 0;  // of a Const
};

// One stack as the code stands at some point of a round. Below `cells` the
// cells are as in memory. Cells keep their memory address while other
// cells come and go above them; one that moves is first made a register.
struct TStackModel {
    std::vector<TModelCell> cells;  // top last
    int off = 0;                    // cells the top has moved this round

    // The cell `depth` cells below the top, reaching down as far as asked.
    TModelCell& At(int depth) {
        while (static_cast<int>(cells.size()) <= depth) cells.insert(cells.begin(), TModelCell{});
        return cells[cells.size() - 1 - static_cast<size_t>(depth)];
    }
    void Push(TModelCell e) {
        cells.push_back(e);
        ++off;
    }
    TModelCell Take() {
        At(0);
        const TModelCell e = cells.back();
        cells.pop_back();
        --off;
        return e;
    }
};

// Both stacks, and which one is active.
struct TStacksModel {
    TStackModel stack[2];
    int cur = 0;  // 0 as on entry, 1 after an odd number of "|"
};

// The cell registers in use.
class TRegisters {
public:
    // A free one, else one only held, or -1.
    int TryTake() {
        for (int r : kCellRegisters) {
            if ((_taken & (1u << r)) == 0) {
                _taken |= 1u << r;
                return r;
            }
        }
        for (int r : kCellRegisters) {
            if ((_held & (1u << r)) != 0) {
                _held &= ~(1u << r);
                return r;
            }
        }
        return -1;
    }
    int Take() {
        const int r = TryTake();
        if (r < 0) throw TCannot{};
        return r;
    }
    void Free(const TModelCell& e) {
        if (e.kind == TModelCell::Reg) _taken &= ~(1u << e.reg);
    }
    bool IsTaken(int r) const { return (_taken & (1u << r)) != 0; }
    void MarkTaken(int r) { _taken |= 1u << r; }
    // A register kept while it is not needed elsewhere: a Take with no
    // free register takes it, and IsHeld tells it is gone.
    void Hold(int r) { _taken |= 1u << r, _held |= 1u << r; }
    bool IsHeld(int r) const { return r >= 0 && (_held & (1u << r)) != 0; }
    void Release(int r) {
        if (IsHeld(r)) _taken &= ~(1u << r), _held &= ~(1u << r);
    }
    // A held register made an owned one.
    void Keep(int r) { _held &= ~(1u << r); }

private:
    uint32_t _taken = 0;
    uint32_t _held = 0;
};

}  // namespace duostack::x64
