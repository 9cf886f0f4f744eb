// The register model's moves and the check points (native_x64_lowering.h):
// cells between memory and registers, the canonical state a check point
// wants, a cached loop's registers, and room for pushes.
#include <algorithm>
#include <cstddef>

#include "engine/native_x64_lowering.h"

namespace duostack::x64 {


Xbyak::Address TModelLowering::CellAddress(int i, int depth) {
    return word[Top(i) + (_model.stack[i].off - 1 - depth) * 2];
}
void TModelLowering::LoadInto(int r, int i, int depth, bool wide) {
    const TModelCell e = _model.stack[i].At(depth);
    switch (e.kind) {
        case TModelCell::Reg:
            if (wide) {
                mov(Reg32(r), Reg32(e.reg));
            } else {
                movzx(Reg32(r), Reg16(e.reg));
            }
            break;
        case TModelCell::Const: mov(Reg32(r), e.value); break;
        case TModelCell::Mem: movzx(Reg32(r), CellAddress(i, depth)); break;
    }
}
int TModelLowering::IntoRegister(int i, int depth) {
    TModelCell& e = _model.stack[i].At(depth);
    if (e.kind != TModelCell::Reg) {
        const int r = _regs.Take();
        LoadInto(r, i, depth);
        _model.stack[i].At(depth) = TModelCell{TModelCell::Reg, r, 0};
        return r;
    }
    return e.reg;
}
void TModelLowering::Flush(const TStackModel& model, int i) {
    const int size = static_cast<int>(model.cells.size());
    for (int x = 0; x < size; ++x) {
        const TModelCell& e = model.cells[static_cast<size_t>(x)];
        const int depth = size - 1 - x;
        const auto at = word[Top(i) + (model.off - 1 - depth) * 2];
        if (e.kind == TModelCell::Reg) mov(at, Reg16(e.reg));
        if (e.kind == TModelCell::Const) mov(at, e.value);
    }
}
// Code that makes `model` canonical: every cell in memory, the tops
// where the cells end.
void TModelLowering::EmitCanonical(const TStacksModel& model) {
    ForgetRoom();
    for (int i = 0; i < 2; ++i) {
        Flush(model.stack[i], i);
        if (model.stack[i].off != 0) add(Top(i), model.stack[i].off * 2);
    }
}
// One stack's cells to memory, its top where they end.
void TModelLowering::EmitCanonicalStack(int i) {
    _knownRise[i] = 0;
    ForgetBottom(i);
    TStackModel& model = _model.stack[i];
    Flush(model, i);
    if (model.off != 0) add(Top(i), model.off * 2);
    for (const TModelCell& e : model.cells) _regs.Free(e);
    model = TStackModel{};
}
void TModelLowering::Canonicalize() {
    EmitCanonical(_model);
    const int cur = _model.cur;
    _model = TStacksModel{};
    _model.cur = cur;
    _regs = TRegisters{};
    _bottomReg[0] = _bottomReg[1] = -1;
}
bool TModelLowering::SameModel(const TStacksModel& a, const TStacksModel& b) {
    if (a.cur != b.cur) return false;
    for (int i = 0; i < 2; ++i) {
        const TStackModel& x = a.stack[i];
        const TStackModel& y = b.stack[i];
        if (x.off != y.off || x.cells.size() != y.cells.size()) return false;
        for (size_t k = 0; k < x.cells.size(); ++k) {
            const TModelCell& p = x.cells[k];
            const TModelCell& q = y.cells[k];
            if (p.kind != q.kind || (p.kind == TModelCell::Reg && p.reg != q.reg) ||
                (p.kind == TModelCell::Const && p.value != q.value)) {
                return false;
            }
        }
    }
    return true;
}
// The steps counted so far into r14, which a check point and a call
// take as theirs.
void TModelLowering::FoldSteps() {
    if (_steps != 0) add(r14, static_cast<int32_t>(_steps));
    _definedSteps -= _steps;
    _steps = 0;
}
// The last definition into the state, before code that paths with
// other definitions (or none) join, or that r14 moves under.
void TModelLowering::StoreDefined() {
    if (_defined < 0) return;
    StoreDefinition(_defined, _definedSteps);
    _defined = -1;
}

// Which definition ran last, `steps` after r14's count.
void TModelLowering::StoreDefinition(int name, int64_t steps) {
    mov(dword[r15 + offsetof(TNativeState, lastDefined)], name);
    lea(rax, ptr[r14 + static_cast<int32_t>(steps)]);
    mov(ptr[r15 + offsetof(TNativeState, lastDefinedStep)], rax);
}

void TModelLowering::ForgetRoom() { _knownRise[0] = _knownRise[1] = 0; }

void TModelLowering::ForgetBottom(int i) {
    _regs.Release(_bottomReg[i]);
    _bottomReg[i] = -1;
}

// The registers holding cells now, saved around a call into C++.
std::vector<int> TModelLowering::CellRegistersInUse() const {
    std::vector<int> saved;
    for (int r : kCellRegisters) {
        if (_regs.IsTaken(r)) saved.push_back(r);
    }
    return saved;
}
void TModelLowering::SaveRegisters(const std::vector<int>& saved) {
    if (saved.size() % 2 != 0) sub(rsp, 8);
    for (int r : saved) push(Reg64(r));
}
void TModelLowering::RestoreRegisters(const std::vector<int>& saved) {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) pop(Reg64(*it));
    if (saved.size() % 2 != 0) add(rsp, 8);
}

// ---- Check points --------------------------------------------------

// The checks of a check point against the canonical state; `round`
// checks at a cached loop's back edge only what a round can use up.
// With `pass`, the last check jumps there when every check passed, and
// fails by falling through (a back edge then takes one jump a round).
void TCheckPointLowering::EmitChecks(int point, bool round, const Label& fail, const Label* pass) {
    const TSegment& p = _region.points[static_cast<size_t>(point)];
    for (int i = 0; i < 2; ++i) {
        const bool need = !round || p.countLo[i] < 0;
        const bool rise = !round;
        const bool fall = !round || p.bottomLo[i] < 0;
        const bool exact = p.exactUsed[i] && (!round || p.countLo[i] != 0 || p.countHi[i] != 0);
        if (exact) {
            mov(rax, Top(i));
            sub(rax, Bottom(i));
            cmp(rax, p.exact[i] * 2);
            jne(fail, T_NEAR);
        }
        if (p.need[i] > 0 && need && (!exact || p.need[i] > p.exact[i])) {
            mov(rax, Top(i));
            sub(rax, Bottom(i));
            cmp(rax, p.need[i] * 2);
            jl(fail, T_NEAR);
        }
        if (p.rise[i] > 0 && rise) {
            lea(rax, ptr[Top(i) + p.rise[i] * 2]);
            cmp(rax, ptr[r15 + StackField(offsetof(TNativeState, limit), i)]);
            ja(fail, T_NEAR);
        }
        if (p.fall[i] < 0 && fall) {
            lea(rax, ptr[Bottom(i) + p.fall[i] * 2]);
            cmp(rax, ptr[r15 + StackField(offsetof(TNativeState, store), i)]);
            jb(fail, T_NEAR);
        }
    }
    lea(rax, ptr[r14 + static_cast<int32_t>(p.steps)]);
    cmp(rax, ptr[r15 + offsetof(TNativeState, stepLimit)]);
    if (pass != nullptr) {
        jbe(*pass, T_NEAR);
        jmp(fail, T_NEAR);
    } else {
        ja(fail, T_NEAR);
    }
}

// At a check point: canonical, the steps folded; the checks fail to an
// exit before the instruction at (ctx, pos).
void TCheckPointLowering::ArriveAtPoint(int point, int ctx, int64_t pos) {
    // Paths join here: a definition not stored would be one path's.
    if (_defined >= 0) throw TCannot{};
    TExit& fail = AddExit(TExitKind::CheckFailed, ctx, pos, 0, _model);
    EmitChecks(point, false, fail.label);
    _segment = point;
    ForgetRoom();
}

// ---- Cached loops ----------------------------------------------------

TCachedCells TCheckPointLowering::LoadCachedCells(int point) {
    TCachedCells canon;
    const TSegment& p = _region.points[static_cast<size_t>(point)];
    for (int i = 0; i < 2; ++i) {
        for (int d = p.deep[i] - 1; d >= 0; --d) {
            const int r = _regs.Take();
            movzx(Reg32(r), word[Top(i) + (-1 - d) * 2]);
            _model.stack[i].cells.push_back({TModelCell::Reg, r, 0});
            canon.regs[i].push_back(r);
        }
    }
    return canon;
}
void TCheckPointLowering::MoveToCachedCells(const TCachedCells& canon) {
    struct TMove {
        int dst;
        TModelCell src;
    };
    std::vector<TMove> moves;
    for (int i = 0; i < 2; ++i) {
        const TStackModel& model = _model.stack[i];
        if (model.off != 0 || model.cells.size() > canon.regs[i].size()) throw TCannot{};
        // Cells the round left in memory below what it touched.
        const size_t missing = canon.regs[i].size() - model.cells.size();
        for (size_t x = 0; x < canon.regs[i].size(); ++x) {
            const int depth = static_cast<int>(canon.regs[i].size() - 1 - x);
            if (x < missing) {
                moves.push_back({canon.regs[i][x], TModelCell{TModelCell::Mem, depth, 0}});
                continue;
            }
            const TModelCell& e = model.cells[x - missing];
            if (e.kind == TModelCell::Reg && e.reg == canon.regs[i][x]) continue;
            TModelCell src = e;
            if (src.kind == TModelCell::Mem) src.reg = depth;
            moves.push_back({canon.regs[i][x], src});
        }
    }
    // Cells from memory and constants go last, once no register they
    // would overwrite is still a source.
    std::vector<TMove> rest;
    for (const TMove& mv : moves) {
        if (mv.src.kind != TModelCell::Mem) {
            rest.push_back(mv);
            continue;
        }
        const int stack = StackOfCachedRegister(canon, mv.dst);
        const int depth = mv.src.reg;
        rest.push_back({mv.dst, TModelCell{TModelCell::Mem, (stack << 8) | depth, 0}});
    }
    moves = rest;
    for (;;) {
        bool any = false, progress = false;
        for (size_t x = 0; x < moves.size(); ++x) {
            TMove& mv = moves[x];
            if (mv.src.kind != TModelCell::Reg) continue;
            any = true;
            bool blocked = false;
            for (const TMove& other : moves) {
                blocked = blocked || (other.src.kind == TModelCell::Reg &&
                                      other.src.reg == mv.dst && &other != &mv);
            }
            if (blocked) continue;
            mov(Reg32(mv.dst), Reg32(mv.src.reg));
            moves.erase(moves.begin() + static_cast<std::ptrdiff_t>(x));
            progress = true;
            break;
        }
        if (!any) break;
        if (!progress) {
            // A cycle: one source goes to rax first.
            TMove& mv = *std::find_if(moves.begin(), moves.end(),
                                      [](const TMove& m) { return m.src.kind == TModelCell::Reg; });
            const int from = mv.src.reg;
            mov(eax, Reg32(from));
            for (TMove& m : moves) {
                if (m.src.kind == TModelCell::Reg && m.src.reg == from) m.src.reg = kRax;
            }
        }
    }
    for (const TMove& mv : moves) {
        if (mv.src.kind == TModelCell::Const) {
            mov(Reg32(mv.dst), mv.src.value);
        } else if (mv.src.kind == TModelCell::Mem) {
            const int stack = mv.src.reg >> 8;
            const int depth = mv.src.reg & 0xff;
            movzx(Reg32(mv.dst), word[Top(stack) + (-1 - depth) * 2]);
        }
    }
    // The model is the head's again.
    for (int i = 0; i < 2; ++i) {
        _model.stack[i].cells.clear();
        for (const int r : canon.regs[i]) _model.stack[i].cells.push_back({TModelCell::Reg, r, 0});
    }
    _regs = TRegisters{};
    _bottomReg[0] = _bottomReg[1] = -1;
    for (int i = 0; i < 2; ++i) {
        for (const int r : canon.regs[i]) _regs.MarkTaken(r);
    }
}
// The model as the head wants it for the next round: a drifting
// stack's cells to memory, the kept cells in their registers.
void TCheckPointLowering::RoundEnd(const TSegment& head, const TCachedCells& canon) {
    if (!head.cached) {
        Canonicalize();
        return;
    }
    for (int i = 0; i < 2; ++i) {
        if (head.drifts[i]) EmitCanonicalStack(i);
    }
    MoveToCachedCells(canon);
}
int TCheckPointLowering::StackOfCachedRegister(const TCachedCells& canon, int reg) {
    for (int i = 0; i < 2; ++i) {
        for (const int r : canon.regs[i]) {
            if (r == reg) return i;
        }
    }
    return 0;
}

// Room for a cell at an end of stack i where the segment does not check
// it: `cells` model cells stand between the Top register and the end the
// cell goes to (at the top: the model's offset before the push; at the
// bottom, none). Without room, the model's cells go to memory, the stack
// makes room as a push would, and the registers follow its cells; the
// model stays as it is. No room at all stops the run here.
void TCheckPointLowering::EnsureRoom(int i, bool atTop, int removed) {
    const TSegment& p = _region.points[static_cast<size_t>(_segment)];
    if (atTop ? !p.riseByStep[i] : !p.fallByStep[i]) return;
    const int off = _model.stack[i].off;
    if (atTop) {
        // Room no higher than a check before it (passed, or made by
        // the stack) already holds.
        if (off + 1 <= _knownRise[i]) return;
        _knownRise[i] = off + 1 - removed;
    } else {
        // Making room below may take it from above, and leaves the Top
        // register a cell above the stack's end ("$" takes the top cell
        // after the room is made): not even its own height is known.
        _knownRise[i] = kNoRoomKnown;
    }
    Label slow, done;
    if (atTop) {
        lea(rax, ptr[Top(i) + (off + 1) * 2]);
        cmp(rax, ptr[r15 + StackField(offsetof(TNativeState, limit), i)]);
        ja(slow, T_NEAR);
    } else {
        cmp(Bottom(i), ptr[r15 + StackField(offsetof(TNativeState, store), i)]);
        je(slow, T_NEAR);
    }
    L(done);
    const std::vector<int> saved = CellRegistersInUse();
    const TStacksModel model = _model;
    TExit& full = AddExit(TExitKind::Stopped, _item->context, _item->pos, _steps + 1, _model);
    full.stop = TStop::OutOfMemory;
    // The real end: `removed` cells of the model already taken off it.
    const int end = off - removed;
    _outOfLine.push_back([this, slow, done, saved, model, i, atTop, end, &full]() mutable {
        L(slow);
        Flush(model.stack[i], i);
        lea(rax, ptr[Top(i) + end * 2]);
        mov(ptr[r15 + StackField(offsetof(TNativeState, top), i)], rax);
        mov(ptr[r15 + StackField(offsetof(TNativeState, bottom), i)], Bottom(i));
        SaveRegisters(saved);
        mov(kArgument[0], r15);
        mov(kArgument[1].cvt32(), i);
        mov(kArgument[2].cvt32(), atTop ? 1 : 0);
        mov(rax, reinterpret_cast<uint64_t>(&ReserveCell));
        CallOut(*this, rax);
        RestoreRegisters(saved);
        mov(Top(i), ptr[r15 + StackField(offsetof(TNativeState, top), i)]);
        if (end != 0) sub(Top(i), end * 2);
        mov(Bottom(i), ptr[r15 + StackField(offsetof(TNativeState, bottom), i)]);
        test(eax, eax);
        jz(full.label, T_NEAR);
        jmp(done, T_NEAR);
    });
}
// A cell onto stack i's model, with room for it.
void TCheckPointLowering::PushCell(int i, TModelCell e) {
    EnsureRoom(i, true);
    _model.stack[i].Push(e);
}

}  // namespace duostack::x64
