// The commands on cells, output and input in WebAssembly
// (native_wasm_lowering.h): known values folded, cells in locals where the
// model has them, the console's buffer filled directly where it may be.
#include <cstddef>
#include <cstdint>
#include <utility>
#include "console/console.h"
#include "engine/commands.h"

#include "engine/native_wasm_lowering.h"

namespace duostack::wasm {

// ---- Commands ------------------------------------------------------------

// Keeps the i32 on the operand stack to a cell's 16 bits.
#define DUOSTACK_WRAP() _e.I32(0xffff), _e.Op(kI32And)

void TLowering::Command(const TItem& item) {
    const TOp op = item.op;
    const int cur = _cur;
    if (item.exact >= 0 && item.exact < ShapeOf(op).need) {
        MissingCells(item);
        return;
    }
    switch (CategoryOf(op)) {
        case TCategory::None: break;
        case TCategory::Push: Push(cur, TCell{TCell::Const, 0, 0}); break;
        case TCategory::Move:
            switch (AsMove(op)) {
                case TMoveOp::Drop: Take(cur); break;
                case TMoveOp::DropSecond: {
                    LocalOf(cur, 0);
                    const TCell top = Take(cur);
                    Take(cur);
                    PushModel(cur, top);
                    break;
                }
                case TMoveOp::Swap:
                    LocalOf(cur, 0), LocalOf(cur, 1);
                    std::swap(At(cur, 0), At(cur, 1));
                    break;
                case TMoveOp::TopToBottom: TopToBottom(); break;
                case TMoveOp::BottomToTop:
                    if (item.exact >= 0 && BottomToTopOn(item.exact) != TBottomToTop::Moves) {
                        // On two cells a swap in place; on fewer nothing.
                        if (BottomToTopOn(item.exact) == TBottomToTop::Swaps) {
                            LocalOf(cur, 0), LocalOf(cur, 1);
                            std::swap(At(cur, 0), At(cur, 1));
                        }
                    } else {
                        BottomToTop(!item.sure);
                    }
                    break;
            }
            break;
        case TCategory::Top: {
            TCell& top = At(cur, 0);
            if (top.kind == TCell::Const) {
                top.value = duostack::TopValue(AsTop(op), top.value);
                break;
            }
            Value(cur, 0);
            const uint32_t v = Fresh();
            _e.Set(v);
            TopValue(AsTop(op), v);
            At(cur, 0) = NewValue();
            break;
        }
        case TCategory::Pair: Pair(item, AsPair(op)); break;
        case TCategory::Count:
            _e.Get(TopOf(cur)), _e.Get(BottomOf(cur)), _e.Op(kI32Sub), _e.I32(1), _e.Op(kI32ShrU);
            if (_model.stack[cur].off != 0) _e.I32(_model.stack[cur].off), _e.Op(kI32Add);
            DUOSTACK_WRAP();
            Push(cur, NewValue());
            break;
        case TCategory::Write:
            switch (AsWrite(op)) {
                case TWriteOp::WriteNumber: Write(item, true); break;
                case TWriteOp::WriteCharacter: Write(item, false); break;
            }
            break;
        case TCategory::Mode: _cur ^= 1; break;
        case TCategory::Copy: {
            TCell top = At(cur, 0);
            if (top.kind == TCell::Mem) {
                Value(cur, 0);
                top = NewValue();
            }
            Push(cur ^ 1, top);
            break;
        }
        // Their own items, never commands: the plan makes none of these.
        case TCategory::Skip:
        case TCategory::Jump:
        case TCategory::Read:
        case TCategory::Define:
        case TCategory::Quote: _e.Op(kUnreachable); break;
    }
}

// A command on a stack the plan knows holds fewer cells than it reads: a
// pair pushes its value alone (a missing top reads as 0), and the others
// leave the stack as it is.
void TLowering::MissingCells(const TItem& item) {
    if (ShapeOf(item.op).shortRule != TShort::Alone) return;
    const TPairOp op = AsPair(item.op);
    if (item.exact == 0 || op == TPairOp::Greater) {
        Push(_cur, TCell{TCell::Const, 0, AloneValue(op, 0)});
        return;
    }
    const TCell top = At(_cur, 0);
    if (top.kind == TCell::Const) {
        Push(_cur, TCell{TCell::Const, 0, AloneValue(op, top.value)});
        return;
    }
    Value(_cur, 0);
    if (op == TPairOp::Equal) _e.Op(kI32Eqz);
    Push(_cur, NewValue());
}

// "$": the top cell becomes the deepest, the room below made with the top
// cell already off the stack (the model's cells to memory for it, and
// staying in the model); none at all stops the run at it, which counts.
void TLowering::TopToBottom() {
    const int cur = _cur;
    LocalOf(cur, 0);
    const TSegment& p = _region.points[static_cast<size_t>(_segment)];
    if (p.fallByStep[cur]) {
        // Room below may be taken from above: no room above is known.
        _knownRise[cur] = kNoRoomKnown;
        const int end = _model.stack[cur].off - 1;
        _e.Get(BottomOf(cur)), _e.Get(StoreOf(cur)), _e.Op(kI32Eq);
        _e.Open(kIf);
        WriteOut(_model, cur);
        _e.Get(kState), _e.Get(TopOf(cur)), _e.I32(2 * end), _e.Op(kI32Add);
        _e.Mem(kI32Store, 2, StackField(offsetof(TNativeState, top), cur));
        _e.Get(kState), _e.Get(BottomOf(cur));
        _e.Mem(kI32Store, 2, StackField(offsetof(TNativeState, bottom), cur));
        _e.Get(kState), _e.I32(cur), _e.I32(0);
        CallHelper(&ReserveCell);
        _e.Set(kA);
        StateI32(StackField(offsetof(TNativeState, top), cur));
        _e.I32(2 * end), _e.Op(kI32Sub), _e.Set(TopOf(cur));
        StateI32(StackField(offsetof(TNativeState, bottom), cur)), _e.Set(BottomOf(cur));
        StateI32(StackField(offsetof(TNativeState, limit), cur)), _e.Set(LimitOf(cur));
        StateI32(StackField(offsetof(TNativeState, store), cur)), _e.Set(StoreOf(cur));
        _e.Get(kA), _e.Op(kI32Eqz);
        ExitIfTrue(TExitKind::Stopped, _item->context, _item->pos, _steps + 1, TStop::OutOfMemory);
        _e.Close();
    }
    const TCell top = Take(cur);
    Move(BottomOf(cur), -1);
    _e.Get(BottomOf(cur));
    if (top.kind == TCell::Const) {
        _e.I32(top.value);
    } else {
        _e.Get(top.local);
    }
    _e.Mem(kI32Store16, 1, 0);
}

// "s": the bottom cell to the top, on the stack in memory. By the count
// where the plan did not make sure of three cells: nothing on one cell or
// none, the two cells swapped in place on two.
void TLowering::BottomToTop(bool byCount) {
    const int cur = _cur;
    if (!byCount && _model.stack[cur].cells.size() <= 2) {
        // Three cells or more (the checks made sure): the bottom one is in
        // memory below every cell a model of at most two holds.
        _e.Get(BottomOf(cur)), _e.Mem(kI32Load16U, 1, 0);
        const TCell bottom = NewValue();
        Move(BottomOf(cur), 1);
        Push(cur, bottom);
        return;
    }
    CanonicalStack(cur);
    const uint32_t bottom = BottomOf(cur);
    constexpr int64_t kSwapBytes = kBottomToTopSwapCells * int64_t{sizeof(Cell)};
    if (byCount) {
        _e.Get(TopOf(cur)), _e.Get(bottom), _e.Op(kI32Sub), _e.Set(kC);
        _e.Get(kC), _e.I32(kSwapBytes), _e.Op(kI32GtU);
        _e.Open(kIf);
    }
    _e.Get(bottom), _e.Mem(kI32Load16U, 1, 0), _e.Set(kV);
    Move(bottom, 1);
    // The push of the bottom cell, whose room the stack may have to make
    // (with the cell off it: put back if it cannot).
    const TSegment& p = _region.points[static_cast<size_t>(_segment)];
    if (p.riseByStep[cur]) {
        _e.Get(TopOf(cur)), _e.I32(2), _e.Op(kI32Add), _e.Get(LimitOf(cur)), _e.Op(kI32GtU);
        _e.Open(kIf);
        StoreEnds();
        _e.Get(kState), _e.I32(cur), _e.I32(1);
        CallHelper(&ReserveCell);
        _e.Set(kA);
        LoadEnds();
        _e.Get(kA), _e.Op(kI32Eqz);
        _e.Open(kIf);
        Move(bottom, -1);
        _e.Get(bottom), _e.Get(kV), _e.Mem(kI32Store16, 1, 0);
        Exit(TExitKind::Stopped, _item->context, _item->pos, _steps + 1, TStop::OutOfMemory);
        _e.Close();
        _e.Close();
    }
    _e.Get(TopOf(cur)), _e.Get(kV), _e.Mem(kI32Store16, 1, 0);
    Move(TopOf(cur), 1);
    if (byCount) {
        _e.Else();
        _e.Get(kC), _e.I32(kSwapBytes), _e.Op(kI32Eq);
        _e.Open(kIf);
        _e.Get(bottom), _e.Mem(kI32Load16U, 1, 0), _e.Set(kV);
        _e.Get(bottom), _e.Get(bottom), _e.Mem(kI32Load16U, 1, 2), _e.Mem(kI32Store16, 1, 0);
        _e.Get(bottom), _e.Get(kV), _e.Mem(kI32Store16, 1, 2);
        _e.Close();
        _e.Close();
    }
}

// The value of a top command on the local `v`, onto the operand stack,
// within 16 bits.
void TLowering::TopValue(TTopOp op, uint32_t v) {
    switch (op) {
        case TTopOp::Increment: _e.Get(v), _e.I32(1), _e.Op(kI32Add), DUOSTACK_WRAP(); return;
        case TTopOp::Decrement: _e.Get(v), _e.I32(1), _e.Op(kI32Sub), DUOSTACK_WRAP(); return;
        case TTopOp::Double: _e.Get(v), _e.I32(1), _e.Op(kI32Shl), DUOSTACK_WRAP(); return;
        case TTopOp::Halve: _e.Get(v), _e.I32(1), _e.Op(kI32ShrU); return;
        case TTopOp::Rotate:
            _e.Get(v), _e.I32(1), _e.Op(kI32Shl);
            _e.Get(v), _e.I32(15), _e.Op(kI32ShrU), _e.Op(kI32Or), DUOSTACK_WRAP();
            return;
        case TTopOp::Square:
        case TTopOp::SquareComplement:
            // The square, or 0 where the base exceeds kSquareBaseMax.
            if (op == TTopOp::SquareComplement) _e.Get(v), _e.I32(1), _e.Op(kI32Add), _e.Set(v);
            _e.I32(0);
            _e.Get(v), _e.Get(v), _e.Op(kI32Mul), DUOSTACK_WRAP();
            _e.Get(v), _e.I32(kSquareBaseMax), _e.Op(kI32GtU);
            _e.Op(kSelect);
            return;
    }
}

void TLowering::Pair(const TItem& item, TPairOp op) {
    const int cur = _cur;
    const TCell top = At(cur, 0);
    const TCell second = At(cur, 1);
    if (top.kind == TCell::Const && second.kind == TCell::Const &&
        (!DividesBySecond(op) || second.value != 0)) {
        Push(cur, TCell{TCell::Const, 0, PairValue(op, top.value, second.value)});
        return;
    }
    Value(cur, 0), _e.Set(kV);
    Value(cur, 1), _e.Set(kC);
    if (DividesBySecond(op)) {
        _e.Get(kC), _e.Op(kI32Eqz);
        ExitIfTrue(TExitKind::DivisionByZero, item.context, item.pos, _steps);
    }
    _e.Get(kV), _e.Get(kC);
    switch (op) {
        case TPairOp::Add: _e.Op(kI32Add), DUOSTACK_WRAP(); break;
        case TPairOp::Subtract: _e.Op(kI32Sub), DUOSTACK_WRAP(); break;
        case TPairOp::Multiply: _e.Op(kI32Mul), DUOSTACK_WRAP(); break;
        case TPairOp::Divide: _e.Op(kI32DivU); break;
        case TPairOp::Remainder: _e.Op(kI32RemU); break;
        case TPairOp::Greater: _e.Op(kI32GtU); break;
        case TPairOp::Equal: _e.Op(kI32Eq); break;
    }
    Push(cur, NewValue());
}

#undef DUOSTACK_WRAP

// ---- Output and input ------------------------------------------------------

// The top cell written: straight into the console's buffer where the console
// would do no more than put the bytes there, else through the console.
void TLowering::Write(const TItem& item, bool number) {
    Value(_cur, 0), _e.Set(kV);
    StateI32(offsetof(TNativeState, outUsed)), _e.Set(kA);
    _e.Get(kA), _e.Mem(kI32Load, 2, 0), _e.Set(kC);
    if (number) {
        _e.Get(kC), _e.I32(TConsole::kOutputSize - 8), _e.Op(kI32GtU);
    } else {
        _e.Get(kV), _e.I32(0x7f), _e.Op(kI32GtU);
        if (!_plainLineFeeds) _e.Get(kV), _e.I32(10), _e.Op(kI32Eq), _e.Op(kI32Or);
        _e.Get(kC), _e.I32(TConsole::kOutputSize), _e.Op(kI32GeU), _e.Op(kI32Or);
    }
    _e.Open(kIf);
    _e.Get(kState), _e.Get(kV), _e.I32(0);
    CallHelper(number ? &WriteNumber : &WriteCharacter);
    ExitIfTrue(TExitKind::Stopped, item.context, item.pos, _steps + 1, TStop::OutputFailed);
    _e.Else();
    if (number) {
        // kD: the digits; they go in from the last one back.
        _e.I32(1);
        for (const int power : {10, 100, 1000, 10000}) {
            _e.Get(kV), _e.I32(power), _e.Op(kI32GeU), _e.Op(kI32Add);
        }
        _e.Set(kD);
        _e.Get(kA), _e.Get(kC), _e.Get(kD), _e.Op(kI32Add), _e.Mem(kI32Store, 2, 0);
        StateI32(offsetof(TNativeState, outData));
        _e.Get(kC), _e.Op(kI32Add), _e.Get(kD), _e.Op(kI32Add), _e.Set(kA);
        const int digits = _e.Open(kLoop);
        _e.Get(kA), _e.I32(1), _e.Op(kI32Sub), _e.Tee(kA);
        _e.Get(kV), _e.I32(10), _e.Op(kI32RemU), _e.I32('0'), _e.Op(kI32Add);
        _e.Mem(kI32Store8, 0, 0);
        _e.Get(kV), _e.I32(10), _e.Op(kI32DivU), _e.Tee(kV);
        _e.BrIf(digits);
        _e.Close();
    } else {
        _e.Get(kA), _e.Get(kC), _e.I32(1), _e.Op(kI32Add), _e.Mem(kI32Store, 2, 0);
        StateI32(offsetof(TNativeState, outData));
        _e.Get(kC), _e.Op(kI32Add), _e.Get(kV), _e.Mem(kI32Store8, 0, 0);
    }
    _e.Close();
}

// Literal text: copied into the output buffer where the console would only
// put the bytes there, else through the console. A refused write stops at
// the closing quote, as the interpreter does.
void TLowering::Quote(const TItem& item) {
    const TCodeView& text = item.text;
    ++_steps;
    const uint8_t* bytes = text.root->Bytes() + text.offset;
    const size_t size = static_cast<size_t>(text.length);
    if (size == 0) return;  // nothing is written, nothing can fail
    bool plain = size <= 64;
    for (size_t k = 0; k < size && plain; ++k) {
        plain = bytes[k] < 0x80 && (bytes[k] != 10 || _plainLineFeeds);
    }
    const size_t padded = (size + 7) & ~size_t{7};
    if (plain) {
        StateI32(offsetof(TNativeState, outUsed)), _e.Set(kA);
        _e.Get(kA), _e.Mem(kI32Load, 2, 0), _e.Set(kC);
        _e.Get(kC), _e.I32(static_cast<int64_t>(TConsole::kOutputSize - padded)), _e.Op(kI32GtU);
        _e.Open(kIf);
    }
    _e.Get(kState), _e.I32(Address(bytes)), _e.I32(static_cast<int64_t>(size));
    CallHelper(&WriteText);
    ExitIfTrue(TExitKind::Stopped, item.context, item.pos + text.length + 1, _steps,
               TStop::OutputFailed);
    if (plain) {
        _e.Else();
        _e.Get(kA), _e.Get(kC), _e.I32(static_cast<int64_t>(size)), _e.Op(kI32Add);
        _e.Mem(kI32Store, 2, 0);
        StateI32(offsetof(TNativeState, outData));
        _e.Get(kC), _e.Op(kI32Add), _e.Set(kA);
        for (size_t k = 0; k < padded; k += 8) {
            uint64_t chunk = 0;
            for (size_t b = 0; b < 8 && k + b < size; ++b) {
                chunk |= static_cast<uint64_t>(bytes[k + b]) << (8 * b);
            }
            _e.Get(kA), _e.I64(static_cast<int64_t>(chunk)), _e.Mem(kI64Store, 0, k);
        }
        _e.Close();
    }
}

// A line read: a read that must wait leaves to the interpreter before it;
// one that ends the run stops there, counted.
void TLowering::Read(const TItem& item) {
    _e.Get(kState), _e.I32(item.op == TOp::ReadNumber ? 1 : 0), _e.I32(0);
    CallHelper(&ReadLine);
    const TCell value = NewValue();
    _e.Get(value.local), _e.I32(kReadWaits), _e.Op(kI32Eq);
    ExitIfTrue(TExitKind::Unhandled, item.context, item.pos, _steps);
    _e.Get(value.local), _e.I32(0), _e.Op(kI32LtS);
    _e.Open(kIf);
    _e.Get(kState), _e.I32(-2), _e.Get(value.local), _e.Op(kI32Sub);
    _e.Mem(kI32Store8, 0, offsetof(TNativeState, stop));
    Exit(TExitKind::Stopped, item.context, item.pos, _steps + 1, TStop::End, true);
    _e.Close();
    // Counted after the push, whose stop for want of room counts it.
    Push(_cur, value);
    ++_steps;
}


}  // namespace duostack::wasm
