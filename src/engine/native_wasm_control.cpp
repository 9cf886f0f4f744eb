// Control in WebAssembly (native_wasm_lowering.h): the root loop, the
// region's functions, items, skips, inner loops and calls.
#include <cstddef>
#include <cstdint>
#include <vector>
#include "engine/commands.h"

#include "engine/native_wasm_lowering.h"

namespace duostack::wasm {

// ---- Control ---------------------------------------------------------------

void TLowering::Root() {
    const TItem& root = _region.root;
    const int ctx = root.context;
    _inRoot = true;
    _cur = 0;
    LoadState();
    ClearFlag();
    // Entered with the opening bracket counted: the checks of the first round.
    ArriveAtPoint(root.head, ctx, root.pos + 1);
    const TSegment& head = _region.points[static_cast<size_t>(root.head)];
    TCanon canon[2];
    if (head.cached) LoadCachedCells(root.head, canon);
    const int round = _e.Open(kLoop);
    Items(root.body);
    _table = root.table;  // a round leaves the table as it found it
    if (_pending.kind != TPending::None) {
        // The closing bracket skipped: the loop is done, that step untaken.
        SkipTaken();
        _e.Open(kIf);
        ClearFlag();
        Exit(TExitKind::LoopDone, ctx, root.closePos + 1, _steps);
        _e.Close();
    }
    LeavesLoop(root.closeOp);
    ExitIfTrue(TExitKind::LoopDone, ctx, root.closePos + 1, _steps + 1);
    // Round again: the closing bracket and the opening one counted.
    _steps += 2;
    RoundEnd(root.head, canon);
    Fold();
    Checks(root.head, ctx, root.pos + 1, head.cached);
    _segment = root.head;
    _e.Br(round);
    _e.Close();
}

void TLowering::Function(int f) {
    const TFunction& fn = _region.functions[static_cast<size_t>(f)];
    _inRoot = false;
    _cur = fn.cur;
    _steps = 0;
    _pending = {};
    _table = fn.table;
    _model = TModel{};
    LoadState();
    ArriveAtPoint(fn.entry, fn.context, 0);
    Items(fn.body);
    _table = fn.table;
    // A skip the body's last instruction left: for the caller's next.
    if (_pending.kind == TPending::Static) {
        _e.Get(kState);
        TopTest(_pending.ifZero);
        _e.Mem(kI32Store8, 0, offsetof(TNativeState, skip));
    }
    _pending = {};
    Canonicalize();
    Fold();
    StoreEnds();
    _e.Get(kState), _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, depth));
    _e.I64(1), _e.Op(kI64Sub), _e.Mem(kI64Store, 3, offsetof(TNativeState, depth));
    _e.I32(0);
}

void TLowering::Items(const std::vector<TItem>& items) {
    for (const TItem& item : items) {
        _table = item.table;
        if (_pending.kind == TPending::None) {
            Item(item);
        } else {
            UnderSkip(item);
        }
    }
}

// 1 when the pending skip is taken, else 0; the skip is no longer pending.
// A taken branch clears the state's flag (it is 0 already for a skip by
// the top cell).
void TLowering::SkipTaken() {
    const TPending p = _pending;
    _pending = {};
    if (p.kind == TPending::Flag) {
        _e.Get(kState), _e.Mem(kI32Load8U, 0, offsetof(TNativeState, skip));
    } else {
        TopTest(p.ifZero);
    }
}
// 1 when the active stack's top is 0 (`ifZero`), or is not.
void TLowering::TopTest(bool ifZero) {
    Value(_cur, 0);
    if (ifZero) {
        _e.Op(kI32Eqz);
    } else {
        _e.I32(0), _e.Op(kI32Ne);
    }
}

// An item under a pending skip: it runs only when the skip is not taken.
// Both ways meet canonical.
void TLowering::UnderSkip(const TItem& item) {
    switch (item.kind) {
        case TItemKind::Loop: LoopItem(item, true); return;
        case TItemKind::Call: CallItem(item, true); return;
        default: break;
    }
    SkipTaken();
    Canonicalize();
    Fold();
    _e.Open(kIf);
    ClearFlag();
    _e.Else();
    if (item.kind == TItemKind::Skip) {
        // Run, it leaves a skip for the next; skipped, none: the next one
        // decides by the flag.
        AddSteps(1);
        _e.Get(kState);
        TopTest(AsSkip(item.op) == TSkipOp::SkipIfZero);
        _e.Mem(kI32Store8, 0, offsetof(TNativeState, skip));
    } else {
        Item(item);
        if (_pending.kind == TPending::Static) {
            // A body that ends on a skip: by the flag either way.
            _e.Get(kState);
            TopTest(_pending.ifZero);
            _e.Mem(kI32Store8, 0, offsetof(TNativeState, skip));
        }
        Canonicalize();
        Fold();
    }
    _e.Close();
    if (item.kind == TItemKind::Skip || _pending.kind == TPending::Static) {
        _pending = {TPending::Flag, false};
    }
}

void TLowering::Item(const TItem& item) {
    _item = &item;
    switch (item.kind) {
        case TItemKind::Command:
            Command(item);
            ++_steps;
            return;
        case TItemKind::Skip:
            At(_cur, 0);
            ++_steps;
            _pending = {TPending::Static, item.op == TOp::SkipIfZero};
            return;
        case TItemKind::Read: Read(item); return;
        case TItemKind::Quote: Quote(item); return;
        case TItemKind::Define:
            // The definition is the region's own till it leaves: the exits
            // write the table; here only which was the last, and when.
            ++_steps;
            _e.Get(kState), _e.I32(item.name);
            _e.Mem(kI32Store, 2, offsetof(TNativeState, lastDefined));
            _e.Get(kState), _e.Get(kSteps), _e.I64(_steps), _e.Op(kI64Add);
            _e.Mem(kI64Store, 3, offsetof(TNativeState, lastDefinedStep));
            return;
        case TItemKind::Exit: Exit(TExitKind::Unhandled, item.context, item.pos, _steps); return;
        case TItemKind::Inline:
            ++_steps;  // the macro character
            Items(item.body);
            return;
        case TItemKind::Call: CallItem(item, false); return;
        case TItemKind::Loop: LoopItem(item, false); return;
    }
}

// 1 when the bracket `op` passes on past the loop: "[" and "]" on 0, "("
// and ")" on anything else.
void TLowering::LeavesLoop(TOp op) {
    TopTest(op == TOp::WhileOpen || op == TOp::WhileClose);
}

void TLowering::LoopItem(const TItem& loop, bool underSkip) {
    const int ctx = loop.context;
    if (underSkip) SkipTaken(), _e.Set(kA);
    Canonicalize();
    Fold();
    const int after = _e.Open(kBlock);
    if (underSkip) {
        // Skipped, the opening bracket lets the body run at once.
        _e.Get(kA);
        _e.Open(kIf);
        ClearFlag();
        _e.Else();
        AddSteps(1);
        LeavesLoop(loop.op);
        _e.BrIf(after);
        _e.Close();
    } else {
        AddSteps(1);
        LeavesLoop(loop.op);
        _e.BrIf(after);
    }
    ArriveAtPoint(loop.head, ctx, loop.pos + 1);
    const TSegment& head = _region.points[static_cast<size_t>(loop.head)];
    TCanon canon[2];
    if (head.cached) LoadCachedCells(loop.head, canon);
    const int body = _e.Open(kLoop);
    Items(loop.body);
    _table = loop.table;  // a round leaves the table as it found it
    if (_pending.kind != TPending::None) {
        // The closing bracket skipped: out of the loop, that step untaken.
        SkipTaken();
        _e.Open(kIf);
        ClearFlag();
        EmitCanonical(_model);
        AddSteps(_steps);
        _e.Br(after);
        _e.Close();
    }
    LeavesLoop(loop.closeOp);
    _e.Open(kIf);
    EmitCanonical(_model);
    AddSteps(_steps + 1);
    _e.Br(after);
    _e.Close();
    _steps += 2;
    RoundEnd(loop.head, canon);
    Fold();
    Checks(loop.head, ctx, loop.pos + 1, head.cached);
    _segment = loop.head;
    _e.Br(body);
    _e.Close();  // loop
    _e.Close();  // block
    _steps = 0;
    _model = TModel{};
    _next = _floor = kValues;
    ArriveAtPoint(loop.after, ctx, loop.closePos + 1);
}

void TLowering::CallItem(const TItem& call, bool underSkip) {
    const TFunction& fn = _region.functions[static_cast<size_t>(call.function)];
    if (underSkip) SkipTaken();
    Canonicalize();
    Fold();
    if (underSkip) {
        _e.Open(kIf);
        ClearFlag();
        _e.Else();
        CallBody(call);
        _e.Close();
    } else {
        CallBody(call);
    }
    ArriveAtPoint(call.after, call.context, call.pos + 1);
    if (fn.endsWithSkip) _pending = {TPending::Flag, false};
}

// A call from an inlined body puts the frames of the bodies around it
// below its own, as the interpreter has them, and takes them off again
// when it returns.
void TLowering::CallBody(const TItem& call) {
    const int ctx = call.context;
    const TFunction& fn = _region.functions[static_cast<size_t>(call.function)];
    const std::vector<const TContext*> chain = InlineChain(ctx);
    const int64_t levels = static_cast<int64_t>(chain.size());
    // Room for the frames and the bodies the function inlines, within the
    // nesting limit, and for one more WebAssembly call; else the
    // interpreter makes the call.
    _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, depth));
    _e.I64(levels + 1 + fn.inlined), _e.Op(kI64Add);
    _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, depthLimit));
    _e.Op(kI64GtU);
    _e.Get(kLevel), _e.I32(_nesting), _e.Op(kI32GeU), _e.Op(kI32Or);
    ExitIfTrue(TExitKind::Unhandled, ctx, call.pos, 0);
    AddSteps(1);  // the macro character
    StoreFrames(chain);
    StoreFrame(chain.size(), call.pos, Context(ctx).macro,
               static_cast<uint8_t>(Context(fn.context).macro));
    _e.Get(kState), _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, depth));
    _e.I64(levels + 1), _e.Op(kI64Add), _e.Mem(kI64Store, 3, offsetof(TNativeState, depth));
    StoreEnds();
    _e.Get(kState), _e.Get(kLevel), _e.I32(1), _e.Op(kI32Add);
    _e.Op(kCall), _e.U(1 + static_cast<uint32_t>(call.function));
    // An exit in the function wrote the state: out of this one too.
    _e.Open(kIf);
    ExitReturn();
    _e.Close();
    LoadEnds();
    if (levels != 0) {
        _e.Get(kState), _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, depth));
        _e.I64(levels), _e.Op(kI64Sub), _e.Mem(kI64Store, 3, offsetof(TNativeState, depth));
    }
}


}  // namespace duostack::wasm
