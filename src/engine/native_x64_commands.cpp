// Instruction selection for the commands on cells (native_x64_lowering.h):
// known values folded, cells in registers where the model has them.
#include <cstddef>
#include <utility>

#include "engine/native_x64_lowering.h"

namespace duostack::x64 {

void TCommandLowering::LowerCommand(const TItem& item) {
    const TOp op = item.op;
    const int cur = _model.cur;
    TStackModel& s = _model.stack[cur];
    if (item.exact >= 0 && item.exact < ShapeOf(op).need) {
        MissingCells(item, cur);
        return;
    }
    switch (CategoryOf(op)) {
        case TCategory::None: break;  // Nop: the plan makes no other command item
        case TCategory::Push: PushCell(cur, {TModelCell::Const, -1, 0}); break;
        case TCategory::Move:
            // What "$" put at the bottom moves, but for the two ways
            // that follow it.
            if (ShapeOf(op).bottom != 0 && !(op == TOp::TopToBottom && item.exact < 1) &&
                !(op == TOp::BottomToTop && item.exact < 0 && item.sure)) {
                ForgetBottom(cur);
            }
            if (op == TOp::BottomToTop && item.exact >= 0 &&
                BottomToTopOn(item.exact) != TBottomToTop::Moves) {
                // On two cells a swap in place; on fewer nothing.
                if (BottomToTopOn(item.exact) == TBottomToTop::Swaps) LowerMove(TMoveOp::Swap, cur);
            } else if (op == TOp::TopToBottom && item.exact >= 1) {
                TopToBottomKept(cur, item.exact);
            } else if (op == TOp::BottomToTop && !item.sure) {
                BottomToTopByCount(cur);
            } else {
                LowerMove(AsMove(op), cur);
            }
            break;
        case TCategory::Top: LowerTopOp(AsTop(op), cur); break;
        case TCategory::Pair: LowerPair(AsPair(op), cur, item); break;
        case TCategory::Count: {
            const int r = _regs.Take();
            mov(Reg64(r), Top(cur));
            sub(Reg64(r), Bottom(cur));
            shr(Reg64(r), 1);
            if (s.off != 0) add(Reg32(r), s.off);
            PushCell(cur, {TModelCell::Reg, r, 0});
            break;
        }
        case TCategory::Write:
            switch (AsWrite(op)) {
                case TWriteOp::WriteNumber: LowerWrite(item, true); break;
                case TWriteOp::WriteCharacter: LowerWrite(item, false); break;
            }
            break;
        case TCategory::Mode: _model.cur ^= 1; break;
        case TCategory::Copy: {
            const TModelCell top = s.At(0);
            if (top.kind == TModelCell::Const) {
                PushCell(cur ^ 1, top);
            } else {
                const int r = _regs.Take();
                LoadInto(r, cur, 0, true);
                PushCell(cur ^ 1, {TModelCell::Reg, r, 0});
            }
            break;
        }
        // Their own items, never commands.
        case TCategory::Skip:
        case TCategory::Jump:
        case TCategory::Read:
        case TCategory::Define:
        case TCategory::Quote: throw TCannot{};
    }
}

void TCommandLowering::LowerMove(TMoveOp op, int cur) {
    TStackModel& s = _model.stack[cur];
    switch (op) {
        case TMoveOp::Drop: _regs.Free(s.Take()); break;
        case TMoveOp::DropSecond: {
            if (s.At(0).kind == TModelCell::Mem) IntoRegister(cur, 0);
            const TModelCell top = s.Take();
            _regs.Free(s.Take());
            s.Push(top);
            break;
        }
        case TMoveOp::Swap:
            for (int d = 0; d < 2; ++d) {
                if (s.At(d).kind == TModelCell::Mem) IntoRegister(cur, d);
            }
            std::swap(s.At(0), s.At(1));
            break;
        case TMoveOp::TopToBottom: {
            if (s.At(0).kind == TModelCell::Mem) IntoRegister(cur, 0);
            // The top cell comes off before the bottom takes it.
            EnsureRoom(cur, false, 1);
            const TModelCell top = s.Take();
            if (top.kind == TModelCell::Reg) {
                mov(word[Bottom(cur) - 2], Reg16(top.reg));
            } else {
                mov(word[Bottom(cur) - 2], top.value);
            }
            sub(Bottom(cur), 2);
            ForgetBottom(cur);
            if (top.kind == TModelCell::Reg) {
                // Kept for an "s" that takes it back.
                _regs.Free(top);
                _regs.Hold(top.reg);
                _bottomReg[cur] = top.reg;
                _bottomLowest[cur] = s.off;
            }
            break;
        }
        case TMoveOp::BottomToTop: {
            // Three cells or more (the checks made sure): the bottom is
            // in memory below every cell the model holds only while it
            // holds at most two; else they go to memory first, or the
            // bottom read could be a cell not yet stored.
            // The cell "$" put there, still in its register: while the
            // count stays at 2 or more ("s" finds 3 here) no drop reached it.
            if (_regs.IsHeld(_bottomReg[cur]) && s.off - _bottomLowest[cur] <= 1) {
                const int r = _bottomReg[cur];
                _regs.Keep(r);
                _bottomReg[cur] = -1;
                add(Bottom(cur), 2);
                PushCell(cur, {TModelCell::Reg, r, 0});
                break;
            }
            ForgetBottom(cur);
            if (_model.stack[cur].cells.size() > 2) EmitCanonicalStack(cur);
            const int r = _regs.Take();
            movzx(Reg32(r), word[Bottom(cur)]);
            add(Bottom(cur), 2);
            PushCell(cur, {TModelCell::Reg, r, 0});
            break;
        }
    }
}

// A command on a stack the plan knows holds fewer cells than it reads
// (`item.exact`): a pair pushes its value alone (a missing top reads as
// 0), and the others leave the stack as it is.
void TCommandLowering::MissingCells(const TItem& item, int cur) {
    if (ShapeOf(item.op).shortRule != TShort::Alone) return;
    const TPairOp op = AsPair(item.op);
    if (item.exact == 0 || op == TPairOp::Greater) {
        PushCell(cur, {TModelCell::Const, -1, AloneValue(op, 0)});
        return;
    }
    const TModelCell top = _model.stack[cur].At(0);
    if (top.kind == TModelCell::Const) {
        PushCell(cur, {TModelCell::Const, -1, AloneValue(op, top.value)});
        return;
    }
    const int r = _regs.Take();
    LoadInto(r, cur, 0);
    if (op == TPairOp::Equal) {
        xor_(ecx, ecx);
        test(Reg32(r), Reg32(r));
        sete(cl);
        mov(Reg32(r), ecx);
    }
    PushCell(cur, {TModelCell::Reg, r, 0});
}

// "$" on a stack of `cells` cells, all of them kept in the model: the
// top cell becomes the deepest, with no store (the memory under the
// bottom is written when the model is).
void TCommandLowering::TopToBottomKept(int cur, int cells) {
    TStackModel& s = _model.stack[cur];
    if (s.At(0).kind == TModelCell::Mem) IntoRegister(cur, 0);
    EnsureRoom(cur, false, 1);
    const TModelCell top = s.Take();
    if (cells >= 2) s.At(cells - 2);
    if (static_cast<int>(s.cells.size()) != cells - 1) throw TCannot{};
    s.cells.insert(s.cells.begin(), top);
    sub(Bottom(cur), 2);
}

// "s" as the interpreter does it by the count: nothing on one cell or
// none, the two cells swapped in place on two, and on more the bottom
// cell moved to the top, the stack's cells in memory.
void TCommandLowering::BottomToTopByCount(int cur) {
    EmitCanonicalStack(cur);
    Label done, two;
    mov(rax, Top(cur));
    sub(rax, Bottom(cur));
    cmp(rax, kBottomToTopSwapCells * sizeof(Cell));
    jb(done, T_NEAR);
    je(two, T_NEAR);
    movzx(ecx, word[Bottom(cur)]);
    add(Bottom(cur), 2);
    if (_region.points[static_cast<size_t>(_segment)].riseByStep[cur]) {
        // The bottom cell is off; the top may need room for it.
        Label room;
        cmp(Top(cur), ptr[r15 + StackField(offsetof(TNativeState, limit), cur)]);
        jb(room, T_NEAR);
        mov(ptr[r15 + StackField(offsetof(TNativeState, top), cur)], Top(cur));
        mov(ptr[r15 + StackField(offsetof(TNativeState, bottom), cur)], Bottom(cur));
        const std::vector<int> saved = CellRegistersInUse();
        SaveRegisters(saved);
        push(rcx);
        push(rcx);
        mov(kArgument[0], r15);
        mov(kArgument[1].cvt32(), cur);
        mov(kArgument[2].cvt32(), 1);
        mov(rax, reinterpret_cast<uint64_t>(&ReserveCell));
        CallOut(*this, rax);
        pop(rcx);
        pop(rcx);
        RestoreRegisters(saved);
        mov(Top(cur), ptr[r15 + StackField(offsetof(TNativeState, top), cur)]);
        mov(Bottom(cur), ptr[r15 + StackField(offsetof(TNativeState, bottom), cur)]);
        L(room);
    }
    mov(word[Top(cur)], cx);
    add(Top(cur), 2);
    jmp(done, T_NEAR);
    L(two);
    movzx(ecx, word[Bottom(cur)]);
    movzx(edx, word[Bottom(cur) + 2]);
    mov(word[Bottom(cur)], dx);
    mov(word[Bottom(cur) + 2], cx);
    L(done);
}

void TCommandLowering::LowerTopOp(TTopOp op, int cur) {
    TModelCell& top = _model.stack[cur].At(0);
    if (top.kind == TModelCell::Const) {
        top.value = TopValue(op, top.value);
        return;
    }
    const int r = IntoRegister(cur, 0);
    const Reg16 r16(r);
    switch (op) {
        case TTopOp::Increment: inc(r16); break;
        case TTopOp::Decrement: dec(r16); break;
        case TTopOp::Double: shl(r16, 1); break;
        case TTopOp::Halve: shr(r16, 1); break;
        case TTopOp::Rotate: rol(r16, 1); break;
        case TTopOp::Square:
        case TTopOp::SquareComplement:
            // Squares past INT32_MAX come out as 0 (value::SquareOf); the
            // complement's square is that of the value plus one.
            movzx(ecx, r16);
            if (op == TTopOp::SquareComplement) inc(ecx);
            mov(eax, ecx);
            imul(eax, eax);
            xor_(edx, edx);
            cmp(ecx, kSquareBaseMax);
            cmova(eax, edx);
            mov(Reg32(r), eax);
            break;
    }
}

void TCommandLowering::LowerPair(TPairOp op, int cur, const TItem& item) {
    TStackModel& s = _model.stack[cur];
    const TModelCell top = s.At(0);
    const TModelCell second = s.At(1);
    if (DividesBySecond(op)) {
        // A 16-bit division (dx:ax by 16 bits), the divisor in its own
        // register where it has one: no cell needs its upper bits cleared.
        Reg16 divisor = cx;
        if (second.kind == TModelCell::Reg) {
            divisor = Reg16(second.reg);
        } else {
            LoadInto(kRcx, cur, 1);
        }
        TExit& zero = AddExit(TExitKind::DivisionByZero, item.context, item.pos);
        test(divisor, divisor);
        jz(zero.label, T_NEAR);
        LoadInto(kRax, cur, 0, /*wide=*/true);
        xor_(edx, edx);
        div(divisor);
        const int r = _regs.Take();
        mov(Reg32(r), op == TPairOp::Divide ? eax : edx);
        PushCell(cur, {TModelCell::Reg, r, 0});
        return;
    }
    if (top.kind == TModelCell::Const && second.kind == TModelCell::Const) {
        PushCell(cur, {TModelCell::Const, -1, PairValue(op, top.value, second.value)});
        return;
    }
    const int r = _regs.Take();
    switch (op) {
        case TPairOp::Greater:
        case TPairOp::Equal: {
            // Compared where they are: a register or a known value each
            // (a cell in memory loaded first), known values as immediates.
            const auto operand = [&](const TModelCell& e, int depth, int scratch) {
                if (e.kind == TModelCell::Reg) return Reg16(e.reg);
                LoadInto(scratch, cur, depth);
                return Reg16(scratch);
            };
            // A 16-bit immediate goes to the assembler sign-extended.
            const auto imm = [](uint16_t v) {
                return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
            };
            bool below = false;  // the flags compare second with top
            if (second.kind == TModelCell::Const) {
                cmp(operand(top, 0, kRax), imm(second.value));
            } else if (top.kind == TModelCell::Const) {
                cmp(operand(second, 1, kRcx), imm(top.value));
                below = true;
            } else {
                cmp(operand(top, 0, kRax), operand(second, 1, kRcx));
            }
            if (op == TPairOp::Equal) {
                sete(al);
            } else if (below) {
                setb(al);
            } else {
                seta(al);
            }
            movzx(Reg32(r), al);
            break;
        }
        case TPairOp::Add:
        case TPairOp::Subtract:
        case TPairOp::Multiply: {
            LoadInto(r, cur, 0, true);
            const Reg32 r32(r);
            if (second.kind == TModelCell::Const) {
                if (op == TPairOp::Add) add(r32, second.value);
                if (op == TPairOp::Subtract) sub(r32, second.value);
                if (op == TPairOp::Multiply) imul(r32, r32, second.value);
            } else {
                const Reg32 b32 = second.kind == TModelCell::Reg ? Reg32(second.reg) : ecx;
                if (second.kind == TModelCell::Mem) LoadInto(kRcx, cur, 1);
                if (op == TPairOp::Add) add(r32, b32);
                if (op == TPairOp::Subtract) sub(r32, b32);
                if (op == TPairOp::Multiply) imul(r32, b32);
            }
            break;
        }
        case TPairOp::Divide:
        case TPairOp::Remainder: throw TCannot{};  // taken above
    }
    PushCell(cur, {TModelCell::Reg, r, 0});
}

}  // namespace duostack::x64
