// The model of the stacks in locals and what it meets: the state's locals,
// cells to memory and back, the exits' write-back, check points and their
// checks, room for pushes, cached loops' locals (native_wasm_lowering.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>
#include "engine/commands.h"

#include "engine/native_wasm_lowering.h"

namespace duostack::wasm {

// ---- State and memory ------------------------------------------------

void TLowering::LoadState() {
    LoadEnds();
    _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, stepLimit)), _e.Set(kStepLimit);
}
void TLowering::LoadEnds() {
    for (int i = 0; i < 2; ++i) {
        StateI32(StackField(offsetof(TNativeState, top), i)), _e.Set(TopOf(i));
        StateI32(StackField(offsetof(TNativeState, bottom), i)), _e.Set(BottomOf(i));
        StateI32(StackField(offsetof(TNativeState, limit), i)), _e.Set(LimitOf(i));
        StateI32(StackField(offsetof(TNativeState, store), i)), _e.Set(StoreOf(i));
    }
    _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, steps)), _e.Set(kSteps);
}
void TLowering::StoreEnds() {
    for (int i = 0; i < 2; ++i) {
        _e.Get(kState), _e.Get(TopOf(i));
        _e.Mem(kI32Store, 2, StackField(offsetof(TNativeState, top), i));
        _e.Get(kState), _e.Get(BottomOf(i));
        _e.Mem(kI32Store, 2, StackField(offsetof(TNativeState, bottom), i));
    }
    _e.Get(kState), _e.Get(kSteps), _e.Mem(kI64Store, 3, offsetof(TNativeState, steps));
}
void TLowering::AddSteps(int64_t n) {
    if (n != 0) _e.Get(kSteps), _e.I64(n), _e.Op(kI64Add), _e.Set(kSteps);
}
void TLowering::Fold() {
    AddSteps(_steps);
    _steps = 0;
}
void TLowering::Move(uint32_t local, int cells) {
    _e.Get(local), _e.I32(2 * cells), _e.Op(kI32Add), _e.Set(local);
}
// Out of the function the code is in, its exit written.
void TLowering::ExitReturn() {
    if (!_inRoot) _e.I32(1);
    _e.Op(kReturn);
}

// ---- The model -------------------------------------------------------------

TCell& TLowering::At(int i, int depth) {
    std::vector<TCell>& cells = _model.stack[i].cells;
    while (static_cast<int>(cells.size()) <= depth) cells.insert(cells.begin(), TCell{});
    return cells[cells.size() - 1 - static_cast<size_t>(depth)];
}
void TLowering::Place(int i, int k, uint32_t& offset) {
    _e.Get(TopOf(i));
    if (k >= 0) {
        offset = static_cast<uint32_t>(2 * k);
    } else {
        _e.I32(-2 * k), _e.Op(kI32Sub);
        offset = 0;
    }
}
// The value of cell `depth` of stack i onto the operand stack.
void TLowering::Value(int i, int depth) {
    const TCell cell = At(i, depth);
    switch (cell.kind) {
        case TCell::Local: _e.Get(cell.local); return;
        case TCell::Const: _e.I32(cell.value); return;
        case TCell::Mem: {
            uint32_t offset = 0;
            Place(i, _model.stack[i].off - 1 - depth, offset);
            _e.Mem(kI32Load16U, 1, offset);
            return;
        }
    }
}
// Cell `depth` of stack i into a local, where it is in memory, so that it
// may move.
void TLowering::LocalOf(int i, int depth) {
    if (At(i, depth).kind != TCell::Mem) return;
    Value(i, depth);
    At(i, depth) = NewValue();
}
// A cell into memory, `k` cells above the Top local.
void TLowering::Store(const TCell& cell, int i, int k) {
    if (cell.kind == TCell::Mem) return;
    uint32_t offset = 0;
    Place(i, k, offset);
    if (cell.kind == TCell::Local) {
        _e.Get(cell.local);
    } else {
        _e.I32(cell.value);
    }
    _e.Mem(kI32Store16, 1, offset);
}
TCell TLowering::Take(int i) {
    At(i, 0);
    TStackModel& s = _model.stack[i];
    const TCell cell = s.cells.back();
    s.cells.pop_back();
    --s.off;
    return cell;
}
// The cells of stack i in `model` to memory, the Top local left as it is.
void TLowering::WriteOut(const TModel& model, int i) {
    const TStackModel& s = model.stack[i];
    const int size = static_cast<int>(s.cells.size());
    for (int x = 0; x < size; ++x) Store(s.cells[static_cast<size_t>(x)], i, s.off - size + x);
}
// Code that makes `model` canonical: every cell in memory, the tops where
// the cells end.
void TLowering::EmitCanonical(const TModel& model) {
    for (int i = 0; i < 2; ++i) {
        WriteOut(model, i);
        if (model.stack[i].off != 0) Move(TopOf(i), model.stack[i].off);
    }
}
// Canonical, no local holds a cell: the model's locals are free again (a
// smaller frame lets recursion nest deeper).
void TLowering::Canonicalize() {
    EmitCanonical(_model);
    _model = TModel{};
    _knownRise[0] = _knownRise[1] = 0;
    _next = _floor;
}
void TLowering::CanonicalStack(int i) {
    WriteOut(_model, i);
    if (_model.stack[i].off != 0) Move(TopOf(i), _model.stack[i].off);
    _model.stack[i] = TStackModel{};
    _knownRise[i] = 0;
}

// ---- Exits -------------------------------------------------------------

void TLowering::Exit(TExitKind kind, int ctx, int64_t pos, int64_t steps, TStop stop,
                     bool stopSet) {
    EmitCanonical(_model);
    AddSteps(steps);
    StoreEnds();
    const std::vector<TDependency>& made = _region.tables[static_cast<size_t>(_table)];
    if (!made.empty()) {
        _e.Get(kState), _e.I32(Address(made.data())), _e.I32(static_cast<int64_t>(made.size()));
        CallHelper(&ApplyDefinitions);
        _e.Op(kDrop);
    }
    // The frames of the bodies inlined around the exit.
    const std::vector<const TContext*> chain = InlineChain(ctx);
    if (!chain.empty()) {
        StoreFrames(chain);
        _e.Get(kState), _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, depth));
        _e.I64(static_cast<int64_t>(chain.size())), _e.Op(kI64Add);
        _e.Mem(kI64Store, 3, offsetof(TNativeState, depth));
    }
    _e.Get(kState), _e.I64(pos), _e.Mem(kI64Store, 3, offsetof(TNativeState, exitPos));
    _e.Get(kState), _e.I32(Context(ctx).macro);
    _e.Mem(kI32Store, 2, offsetof(TNativeState, exitMacro));
    _e.Get(kState), _e.I32(static_cast<int64_t>(kind));
    _e.Mem(kI32Store, 2, offsetof(TNativeState, exitKind));
    if (!stopSet) {
        _e.Get(kState), _e.I32(static_cast<int64_t>(stop));
        _e.Mem(kI32Store8, 0, offsetof(TNativeState, stop));
    }
    _e.Get(kState), _e.I32(_cur), _e.Mem(kI32Store8, 0, offsetof(TNativeState, switched));
    ExitReturn();
}
// Leaves by `kind` when the i32 on the operand stack is not 0.
void TLowering::ExitIfTrue(TExitKind kind, int ctx, int64_t pos, int64_t steps, TStop stop) {
    _e.Open(kIf);
    Exit(kind, ctx, pos, steps, stop);
    _e.Close();
}

std::vector<const TContext*> TLowering::InlineChain(int ctx) const {
    std::vector<const TContext*> chain;
    for (int k = ctx; Context(k).parent >= 0; k = Context(k).parent) {
        chain.insert(chain.begin(), &Context(k));
    }
    return chain;
}
// The frame k above the state's depth; kA holds the frame store's address
// at that depth once StoreFrames has set it.
void TLowering::StoreFrame(size_t k, int64_t position, TMacroId macro, uint8_t invoker) {
    const size_t at = k * sizeof(TFrame);
    _e.Get(kA), _e.I64(position), _e.Mem(kI64Store, 3, at + offsetof(TFrame, position));
    _e.Get(kA), _e.I32(macro), _e.Mem(kI32Store16, 1, at + offsetof(TFrame, macro));
    _e.Get(kA), _e.I32(invoker), _e.Mem(kI32Store8, 0, at + offsetof(TFrame, invoker));
    _e.Get(kA), _e.I32(0), _e.Mem(kI32Store, 2, at + offsetof(TFrame, resume));
}
void TLowering::StoreFrames(const std::vector<const TContext*>& chain) {
    StateI32(offsetof(TNativeState, frames));
    _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, depth)), _e.Op(kI32WrapI64);
    _e.I32(sizeof(TFrame)), _e.Op(kI32Mul), _e.Op(kI32Add), _e.Set(kA);
    for (size_t k = 0; k < chain.size(); ++k) {
        const TContext& inner = *chain[k];
        StoreFrame(k, inner.callAt, Context(inner.parent).macro, inner.invoker);
    }
}
void TLowering::CallHelper(THelper helper) {
    _e.I32(TableIndex(helper));
    _e.Op(kCallIndirect), _e.U(kHelperType), _e.U(0);
}

// ---- Check points and room -----------------------------------------------

void TLowering::ArriveAtPoint(int point, int ctx, int64_t pos) {
    Canonicalize();
    Fold();
    Checks(point, ctx, pos);
    _segment = point;
}

// The checks of a check point on the canonical state, all in one test: any
// failing leaves before the instruction at (ctx, pos).
// At a cached loop's back edge (`round`) only what a round can use up.
void TLowering::Checks(int point, int ctx, int64_t pos, bool round) {
    const TSegment& p = _region.points[static_cast<size_t>(point)];
    bool any = false;
    const auto orIn = [&] {
        if (any) _e.Op(kI32Or);
        any = true;
    };
    const auto count = [&](int i) { _e.Get(TopOf(i)), _e.Get(BottomOf(i)), _e.Op(kI32Sub); };
    for (int i = 0; i < 2; ++i) {
        const bool need = !round || p.countLo[i] < 0;
        const bool fall = !round || p.bottomLo[i] < 0;
        const bool exact = p.exactUsed[i] && (!round || p.countLo[i] != 0 || p.countHi[i] != 0);
        if (exact) count(i), _e.I32(2 * p.exact[i]), _e.Op(kI32Ne), orIn();
        if (p.need[i] > 0 && need && (!exact || p.need[i] > p.exact[i])) {
            count(i), _e.I32(2 * p.need[i]), _e.Op(kI32LtS), orIn();
        }
        if (p.rise[i] > 0 && !round) {
            _e.Get(TopOf(i)), _e.I32(2 * p.rise[i]), _e.Op(kI32Add), _e.Get(LimitOf(i));
            _e.Op(kI32GtU), orIn();
        }
        if (p.fall[i] < 0 && fall) {
            _e.Get(BottomOf(i)), _e.I32(-2 * p.fall[i]), _e.Op(kI32Sub), _e.Get(StoreOf(i));
            _e.Op(kI32LtU), orIn();
        }
    }
    _e.Get(kSteps), _e.I64(p.steps), _e.Op(kI64Add), _e.Get(kStepLimit), _e.Op(kI64GtU), orIn();
    ExitIfTrue(TExitKind::CheckFailed, ctx, pos, 0);
}

// ---- Cached loops ----------------------------------------------------------
// A loop whose round is one segment keeps the top cells of each stack its
// rounds leave where they found them in the same locals from round to
// round; only a round's end puts the model's cells back into them.

void TLowering::LoadCachedCells(int point, TCanon canon[2]) {
    const TSegment& p = _region.points[static_cast<size_t>(point)];
    for (int i = 0; i < 2; ++i) {
        for (int d = p.deep[i] - 1; d >= 0; --d) {
            Value(i, d);
            const uint32_t local = Fresh();
            _e.Set(local);
            canon[i].push_back(local);
        }
        _model.stack[i].cells.clear();
        for (const uint32_t local : canon[i]) {
            _model.stack[i].cells.push_back(TCell{TCell::Local, local, 0});
        }
    }
    _floor = _next;
}
// The model as the head wants it for the next round: a drifting stack's
// cells in memory, the kept cells in their locals (all read first, then
// all set, since a value may move from one kept cell to another).
void TLowering::RoundEnd(int point, const TCanon canon[2]) {
    const TSegment& p = _region.points[static_cast<size_t>(point)];
    if (!p.cached) {
        Canonicalize();
        return;
    }
    for (int i = 0; i < 2; ++i) {
        if (p.drifts[i]) CanonicalStack(i);
    }
    for (int i = 0; i < 2; ++i) {
        const TStackModel& s = _model.stack[i];
        if (s.off != 0 || s.cells.size() > canon[i].size()) {
            _failed = true;
            return;
        }
    }
    for (int i = 0; i < 2; ++i) {
        for (size_t x = 0; x < canon[i].size(); ++x) Value(i, static_cast<int>(canon[i].size() - 1 - x));
    }
    for (int i = 1; i >= 0; --i) {
        for (size_t x = canon[i].size(); x-- > 0;) _e.Set(canon[i][x]);
    }
    for (int i = 0; i < 2; ++i) {
        _model.stack[i].cells.clear();
        for (const uint32_t local : canon[i]) {
            _model.stack[i].cells.push_back(TCell{TCell::Local, local, 0});
        }
    }
    _knownRise[0] = _knownRise[1] = 0;
    _next = _floor;
}

// Room for a cell pushed onto stack i where the segment does not check it,
// made by the stack as the interpreter's push would, the model's cells in
// memory for it and staying in the model; none at all stops the run at the
// instruction, which counts.
void TLowering::EnsureRoom(int i) {
    const TSegment& p = _region.points[static_cast<size_t>(_segment)];
    if (!p.riseByStep[i]) return;
    const int off = _model.stack[i].off;
    if (off + 1 <= _knownRise[i]) return;
    _knownRise[i] = off + 1;
    _e.Get(TopOf(i)), _e.I32(2 * (off + 1)), _e.Op(kI32Add), _e.Get(LimitOf(i)), _e.Op(kI32GtU);
    _e.Open(kIf);
    WriteOut(_model, i);
    _e.Get(kState), _e.Get(TopOf(i)), _e.I32(2 * off), _e.Op(kI32Add);
    _e.Mem(kI32Store, 2, StackField(offsetof(TNativeState, top), i));
    _e.Get(kState), _e.Get(BottomOf(i));
    _e.Mem(kI32Store, 2, StackField(offsetof(TNativeState, bottom), i));
    _e.Get(kState), _e.I32(i), _e.I32(1);
    CallHelper(&ReserveCell);
    _e.Set(kA);
    StateI32(StackField(offsetof(TNativeState, top), i));
    _e.I32(2 * off), _e.Op(kI32Sub), _e.Set(TopOf(i));
    StateI32(StackField(offsetof(TNativeState, bottom), i)), _e.Set(BottomOf(i));
    StateI32(StackField(offsetof(TNativeState, limit), i)), _e.Set(LimitOf(i));
    StateI32(StackField(offsetof(TNativeState, store), i)), _e.Set(StoreOf(i));
    _e.Get(kA), _e.Op(kI32Eqz);
    ExitIfTrue(TExitKind::Stopped, _item->context, _item->pos, _steps + 1, TStop::OutOfMemory);
    _e.Close();
}
void TLowering::Push(int i, TCell cell) {
    EnsureRoom(i);
    PushModel(i, cell);
}


}  // namespace duostack::wasm
