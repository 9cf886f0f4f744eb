// Control in machine code (native_x64_lowering.h): the region's root loop,
// its functions, inner loops, calls and skips; the prologue and epilogue.
#include <algorithm>
#include <cstddef>

#include "engine/native_x64_lowering.h"

namespace duostack::x64 {

void TRegionLowering::Emit() {
    // Prologue: the state into registers.
    push(rbx), push(rbp), push(r12), push(r13), push(r14), push(r15);
    if (kEntrySavesRdiRsi) push(rdi), push(rsi);
    // Calls out find the stack aligned to 16 bytes.
    sub(rsp, 8);
    mov(r15, kArgument[0]);
    for (int i = 0; i < 2; ++i) {
        mov(Top(i), ptr[r15 + StackField(offsetof(TNativeState, top), i)]);
        mov(Bottom(i), ptr[r15 + StackField(offsetof(TNativeState, bottom), i)]);
    }
    mov(r14, ptr[r15 + offsetof(TNativeState, steps)]);
    mov(byte[r15 + offsetof(TNativeState, skip)], 0);
    if (!_region.functions.empty()) {
        mov(rax, ptr[r15 + offsetof(TNativeState, frames)]);
        mov(rcx, ptr[r15 + offsetof(TNativeState, depth)]);
        shl(rcx, 4);
        add(rcx, rax);
        mov(ptr[r15 + offsetof(TNativeState, frameTop)], rcx);
        mov(rcx, ptr[r15 + offsetof(TNativeState, depthLimit)]);
        shl(rcx, 4);
        add(rcx, rax);
        mov(ptr[r15 + offsetof(TNativeState, frameEnd)], rcx);
    }

    _functionLabels.resize(_region.functions.size());
    _returns.resize(_region.functions.size());
    _passOut.assign(_region.functions.size(), {false, false});
    FindPassedOut(_region.root.body);
    for (const TFunction& fn : _region.functions) FindPassedOut(fn.body);
    LowerRoot();
    for (size_t f = 0; f < _region.functions.size(); ++f) LowerFunction(static_cast<int>(f));
    _defined = -1;  // out-of-line code makes exits only where none was pending
    for (size_t k = 0; k < _outOfLine.size(); ++k) _outOfLine[k]();
    EmitReturns();

    // The exits, each writing back the model it was taken with.
    Label epilogue;
    EmitExits(epilogue);
    L(epilogue);
    add(rsp, 8);
    if (kEntrySavesRdiRsi) pop(rsi), pop(rdi);
    pop(r15), pop(r14), pop(r13), pop(r12), pop(rbp), pop(rbx);
    ret();
    EmitCallSites();
    // A jump to a label never bound would fall through to whatever
    // follows it: no code rather than wrong code.
    if (hasUndefinedLabel()) throw TCannot{};
}

void TRegionLowering::LowerRoot() {
    const TItem& root = _region.root;
    const TSegment& head = _region.points[static_cast<size_t>(root.head)];
    // Entered with the opening bracket counted: the checks of the
    // first round, then the cells kept in registers.
    ArriveAtPoint(root.head, root.context, root.pos + 1);
    TCachedCells canon;
    if (head.cached) canon = LoadCachedCells(root.head);
    Label body;
    L(body);
    LowerItems(root.body);
    StoreDefined();
    _table = root.table;  // a round leaves the table as it found it
    // The closing bracket, maybe skipped.
    const int ctx = root.context;
    if (_pending.kind != TPending::None) {
        Label run;
        Label skipped = SkipBranch(run);
        _outOfLine.push_back([this, skipped, ctx, &root, model = _model, steps = _steps]() mutable {
            L(skipped);
            TExit& out = AddExit(TExitKind::LoopDone, ctx, root.closePos + 1, steps, model);
            jmp(out.label, T_NEAR);
        });
        L(run);
    }
    TExit& done = AddExit(TExitKind::LoopDone, ctx, root.closePos + 1, _steps + 1, _model);
    JumpUnlessRoundGoesOn(root.closeOp, done.label);
    // Round again: the closing bracket and the opening one counted.
    _steps += 2;
    RoundEnd(head, canon);
    FoldSteps();
    TExit& next = AddExit(TExitKind::CheckFailed, ctx, root.pos + 1, 0, _model);
    EmitChecks(root.head, head.cached, next.label, &body);
}

void TRegionLowering::LowerFunction(int f) {
    const TFunction& fn = _region.functions[static_cast<size_t>(f)];
    L(_functionLabels[static_cast<size_t>(f)]);
    _model = TStacksModel{};
    _model.cur = fn.cur;
    _regs = TRegisters{};
    _bottomReg[0] = _bottomReg[1] = -1;
    _steps = 0;
    _pending = {};
    _table = fn.table;
    _defined = -1;
    ArriveAtPoint(fn.entry, fn.context, 0);
    TakePassed(SureOfTops(fn.entry));
    LowerItems(fn.body);
    StoreDefined();
    _table = fn.table;
    // A skip the body's last instruction left: for the caller's next.
    if (_pending.kind == TPending::Static) {
        SetFlagFromTop(_pending.ifZero);
    }
    _pending = {};
    CanonicalizePassing(_passOut[static_cast<size_t>(f)]);
    FoldSteps();
    // Back to the caller, by the number of its call in the frame.
    // A load and a store, not a read-modify-write and a load: the
    // cursor goes through memory once a call and once a return.
    mov(rax, ptr[r15 + offsetof(TNativeState, frameTop)]);
    sub(rax, static_cast<int32_t>(sizeof(TFrame)));
    mov(ptr[r15 + offsetof(TNativeState, frameTop)], rax);
    jmp(_returns[static_cast<size_t>(f)], T_NEAR);
}

// Each function's return, rax at its frame: a compare for each of its
// calls, those from its own body first (a recursion's are the most
// frequent), the last one taken without.
void TRegionLowering::EmitReturns() {
    for (size_t f = 0; f < _returns.size(); ++f) {
        L(_returns[f]);
        std::vector<TReturnSite> sites;
        for (const TReturnSite& s : _returnSites) {
            if (s.function == static_cast<int>(f)) sites.push_back(s);
        }
        std::stable_partition(sites.begin(), sites.end(),
                              [f](const TReturnSite& s) { return s.caller == static_cast<int>(f); });
        if (sites.empty()) {
            ud2();  // never called: never returns
            continue;
        }
        for (size_t k = 0; k + 1 < sites.size(); ++k) {
            cmp(dword[rax + offsetof(TFrame, resume)], static_cast<uint32_t>(sites[k].site));
            je(*sites[k].back, T_NEAR);
        }
        jmp(*sites.back().back, T_NEAR);
    }
}

// ---- Sequences and skips ---------------------------------------------

void TRegionLowering::LowerItems(const std::vector<TItem>& items) {
    for (size_t k = 0; k < items.size(); ++k) {
        const TItem& item = items[k];
        _table = item.table;
        if (_pending.kind == TPending::None) {
            _item = &item;
            if (k + 2 < items.size() && LowerNumberThenCharacter(item, items[k + 1], items[k + 2])) {
                k += 2;
                continue;
            }
            LowerItem(item);
        } else {
            LowerUnderSkip(item);
        }
        for (int i = 0; i < 2; ++i) {
            _bottomLowest[i] = std::min(_bottomLowest[i], _model.stack[i].off);
        }
    }
}

// Jumps to the returned label when the pending skip is taken (clearing
// a flag), falls through to `run` otherwise.
Label TRegionLowering::SkipBranch(Label& run) {
    StoreDefined();
    Label skipped;
    const TPending p = _pending;
    _pending = {};
    if (p.kind == TPending::Flag) {
        cmp(byte[r15 + offsetof(TNativeState, skip)], 0);
        je(run, T_NEAR);
        mov(byte[r15 + offsetof(TNativeState, skip)], 0);
        jmp(skipped, T_NEAR);
        return skipped;
    }
    TestTop();
    if (p.ifZero) {
        jz(skipped, T_NEAR);
    } else {
        jnz(skipped, T_NEAR);
    }
    return skipped;
}

// Sets the zero flag from the active stack's top cell.
void TRegionLowering::TestTop() {
    const int cur = _model.cur;
    const TModelCell& top = _model.stack[cur].At(0);
    if (top.kind == TModelCell::Const) {
        // A known cell: make the flags say so.
        mov(eax, top.value);
        test(eax, eax);
    } else if (top.kind == TModelCell::Reg) {
        test(Reg16(top.reg), Reg16(top.reg));
    } else {
        cmp(CellAddress(cur, 0), 0);
    }
}

// The skip flag := whether the top would skip.
void TRegionLowering::SetFlagFromTop(bool ifZero) {
    TestTop();
    if (ifZero) {
        setz(al);
    } else {
        setnz(al);
    }
    mov(byte[r15 + offsetof(TNativeState, skip)], al);
}

// An item under a pending skip: it runs only when the skip is not taken.
void TRegionLowering::LowerUnderSkip(const TItem& item) {
    StoreDefined();
    // Both ways must leave the registers alike.
    ForgetBottoms();
    switch (item.kind) {
        case TItemKind::Loop: {
            // Skipped, the opening bracket lets the body run at once.
            Canonicalize();
            FoldSteps();
            Label run;
            Label skipped = SkipBranch(run);
            L(run);
            Label* head = NewLabel();
            _outOfLine.push_back([this, skipped, head]() mutable {
                L(skipped);
                jmp(*head, T_NEAR);
            });
            LoopItem(item, head);
            return;
        }
        case TItemKind::Call: {
            // Skipped or not, the code after the call finds the tops it
            // wants in their registers: moved there before the branch.
            const TFunction& fn = _region.functions[static_cast<size_t>(item.function)];
            CanonicalizePassing({SureOfTop(fn.entry, 0) || SureOfTop(item.after, 0),
                                 SureOfTop(fn.entry, 1) || SureOfTop(item.after, 1)});
            FoldSteps();
            Label run;
            Label skipped = SkipBranch(run);
            L(run);
            Label* after = NewLabel();
            _outOfLine.push_back([this, skipped, after]() mutable {
                L(skipped);
                jmp(*after, T_NEAR);
            });
            CallItem(item, after);
            return;
        }
        case TItemKind::Skip: {
            // Run, it leaves a skip for the next; skipped, none: the
            // next one decides by a flag.
            Label run, join;
            Label skipped = SkipBranch(run);
            L(run);
            ++_steps;
            switch (AsSkip(item.op)) {
                case TSkipOp::SkipIfZero: SetFlagFromTop(true); break;
                case TSkipOp::SkipIfNonZero: SetFlagFromTop(false); break;
            }
            L(join);
            _outOfLine.push_back([this, skipped, join]() mutable {
                L(skipped);
                sub(r14, 1);
                mov(byte[r15 + offsetof(TNativeState, skip)], 0);
                jmp(join, T_NEAR);
            });
            _pending = {TPending::Flag, false};
            return;
        }
        default: break;
    }
    // A cell the item changes in place is a register first, so that
    // both ways leave the model alike.
    if (item.kind == TItemKind::Command && CategoryOf(item.op) == TCategory::Top) {
        IntoRegister(_model.cur, 0);
    }
    Label run, join;
    Label skipped = SkipBranch(run);
    L(run);
    const TStacksModel before = _model;
    const int64_t steps = _steps;
    // What the item checked holds only where it ran.
    const int knownBefore[2] = {_knownRise[0], _knownRise[1]};
    LowerItem(item);
    for (int i = 0; i < 2; ++i) _knownRise[i] = std::min(_knownRise[i], knownBefore[i]);
    if (_pending.kind == TPending::Static) {
        // A body that ends on a skip, itself skipped or not: by a flag.
        SetFlagFromTop(_pending.ifZero);
        _pending = {TPending::Flag, false};
    }
    // The skipped path defines nothing, and moves r14.
    StoreDefined();
    ForgetBottoms();
    const int64_t taken = _steps - steps;
    const bool flagged = _pending.kind == TPending::Flag;
    if (SameModel(before, _model)) {
        L(join);
        _outOfLine.push_back([this, skipped, join, taken, flagged]() mutable {
            L(skipped);
            if (taken != 0) sub(r14, static_cast<int32_t>(taken));
            if (flagged) mov(byte[r15 + offsetof(TNativeState, skip)], 0);
            jmp(join, T_NEAR);
        });
        return;
    }
    Canonicalize();
    L(join);
    _outOfLine.push_back([this, skipped, join, taken, flagged, before]() mutable {
        L(skipped);
        EmitCanonical(before);
        if (taken != 0) sub(r14, static_cast<int32_t>(taken));
        if (flagged) mov(byte[r15 + offsetof(TNativeState, skip)], 0);
        jmp(join, T_NEAR);
    });
}

// ---- Items -----------------------------------------------------------

void TRegionLowering::LowerItem(const TItem& item) {
    _item = &item;
    switch (item.kind) {
        case TItemKind::Command:
            LowerCommand(item);
            ++_steps;
            return;
        case TItemKind::Skip:
            // Tested when the next instruction comes.
            _model.stack[_model.cur].At(0);
            ++_steps;
            _pending = {TPending::Static, item.op == TOp::SkipIfZero};
            return;
        case TItemKind::Read: ReadItem(item); return;
        case TItemKind::Quote: QuoteItem(item); return;
        case TItemKind::Define: DefineItem(item); return;
        case TItemKind::Exit: {
            TExit& out = AddExit(TExitKind::Unhandled, item.context, item.pos);
            jmp(out.label, T_NEAR);
            return;
        }
        case TItemKind::Inline:
            ++_steps;  // the macro character
            LowerItems(item.body);
            return;
        case TItemKind::Call: CallItem(item, nullptr); return;
        case TItemKind::Loop: LoopItem(item, nullptr); return;
    }
}

// Jumps to `out` when a closing bracket `close` does not go round again.
void TRegionLowering::JumpUnlessRoundGoesOn(TOp close, const Label& out) {
    const bool until = close == TOp::UntilClose;
    const TModelCell& top = _model.stack[_model.cur].At(0);
    if (top.kind == TModelCell::Const) {
        if ((top.value == 0) != until) jmp(out, T_NEAR);
        return;
    }
    if (top.kind == TModelCell::Reg) {
        test(Reg16(top.reg), Reg16(top.reg));
    } else {
        cmp(CellAddress(_model.cur, 0), 0);
    }
    if (until) {
        jnz(out, T_NEAR);
    } else {
        jz(out, T_NEAR);
    }
}

// An inner loop. `head`, when given, is bound to where its body starts
// with the head's checks (a skip that passed over the opening bracket).
void TRegionLowering::LoopItem(const TItem& loop, Label* skipHead) {
    const int ctx = loop.context;
    const TSegment& head = _region.points[static_cast<size_t>(loop.head)];
    StoreDefined();
    Canonicalize();
    _steps += 1;  // the opening bracket
    FoldSteps();
    // Out of line code jumps here after this returns: a label of the
    // lowering's own, since a copy of a label taken before it is bound
    // loses its place once the original is gone.
    Label* after = NewLabel();
    Label entry, body;
    // "[" on 0 and "(" on anything else go on after the loop.
    cmp(word[Top(_model.cur) - 2], 0);
    if (loop.op == TOp::WhileOpen) {
        jz(*after, T_NEAR);
    } else {
        jnz(*after, T_NEAR);
    }
    if (skipHead != nullptr) L(*skipHead);
    L(entry);
    ArriveAtPoint(loop.head, ctx, loop.pos + 1);
    TCachedCells canon;
    if (head.cached) canon = LoadCachedCells(loop.head);
    L(body);
    LowerItems(loop.body);
    StoreDefined();
    _table = loop.table;  // a round leaves the table as it found it
    Label out;
    if (_pending.kind != TPending::None) {
        // The closing bracket skipped: out of the loop, that step untaken.
        Label run;
        Label skipped = SkipBranch(run);
        const TStacksModel model = _model;
        const int64_t steps = _steps;
        _outOfLine.push_back([this, skipped, model, steps, after]() mutable {
            L(skipped);
            EmitCanonical(model);
            if (steps != 0) add(r14, static_cast<int32_t>(steps));
            jmp(*after, T_NEAR);
        });
        L(run);
    }
    const TStacksModel atClose = _model;
    const int64_t stepsAtClose = _steps;
    JumpUnlessRoundGoesOn(loop.closeOp, out);
    _steps += 2;
    RoundEnd(head, canon);
    FoldSteps();
    TExit& next = AddExit(TExitKind::CheckFailed, ctx, loop.pos + 1, 0, _model);
    EmitChecks(loop.head, head.cached, next.label, &body);
    // Out through the closing bracket: counted, the cells to memory.
    L(out);
    _model = atClose;
    _steps = stepsAtClose + 1;
    Canonicalize();
    FoldSteps();
    L(*after);
    ArriveAtPoint(loop.after, ctx, loop.closePos + 1);
}

void TRegionLowering::CallItem(const TItem& call, Label* skipAfter) {
    const int ctx = call.context;
    const TFunction& fn = _region.functions[static_cast<size_t>(call.function)];
    // A call from an inlined body puts the frames of the bodies around
    // it below its own, as the interpreter has them, and takes them
    // off again when it returns.
    const std::vector<const TContext*> chain = InlineChain(ctx);
    const int32_t levels = static_cast<int32_t>(chain.size());
    StoreDefined();
    // Room for the frames and the bodies the function inlines, within
    // the nesting limit; else the interpreter makes the call.
    TExit& full = AddExit(TExitKind::Unhandled, ctx, call.pos);
    const int32_t frame = static_cast<int32_t>(sizeof(TFrame));
    mov(rax, ptr[r15 + offsetof(TNativeState, frameTop)]);
    lea(rcx, ptr[rax + (levels + 1 + fn.inlined) * frame]);
    cmp(rcx, ptr[r15 + offsetof(TNativeState, frameEnd)]);
    ja(full.label, T_NEAR);
    if (skipAfter == nullptr) {
        // Under a skip, LowerUnderSkip has moved them already.
        CanonicalizePassing(SureOfTops(fn.entry));
    } else {
        Canonicalize();  // moves nothing: it was canonical before the branch
    }
    _steps += 1;  // the macro character
    FoldSteps();
    // Only the call's number: the rest of its frames, and those of the
    // bodies inlined around it, are written out at an exit.
    const TFrame own{call.pos, Context(ctx).macro,
                     static_cast<uint8_t>(Context(fn.context).macro), 0};
    const int site = AddCallSite(chain, own);
    Label* back = NewLabel();
    _returnSites.push_back({call.function, Context(ctx).function, site, back});
    mov(dword[rax + levels * frame + offsetof(TFrame, resume)], static_cast<uint32_t>(site));
    lea(rcx, ptr[rax + (levels + 1) * frame]);
    mov(ptr[r15 + offsetof(TNativeState, frameTop)], rcx);
    jmp(_functionLabels[static_cast<size_t>(call.function)], T_NEAR);
    L(*back);
    if (levels != 0) sub(qword[r15 + offsetof(TNativeState, frameTop)], levels * frame);
    if (skipAfter != nullptr) L(*skipAfter);
    ArriveAtPoint(call.after, ctx, call.pos + 1);
    TakePassed(SureOfTops(call.after));
    if (fn.endsWithSkip) _pending = {TPending::Flag, false};
}

// A definition is the region's own till it leaves: the exits write the
// table, and which definition was the last, and when, is stored only
// where paths join or the code leaves (StoreDefined, the exits).
void TRegionLowering::DefineItem(const TItem& item) {
    ++_steps;
    _defined = item.name;
    _definedSteps = _steps;
}

// ---- Cells passed across calls ----------------------------------------

// Whether the checks of a check point make sure stack i has a top cell.
bool TRegionLowering::SureOfTop(int point, int i) const {
    const TSegment& p = _region.points[static_cast<size_t>(point)];
    return p.need[i] >= 1 || (p.exactUsed[i] && p.exact[i] >= 1);
}

// Which stacks each function's return passes: those a call of it finds
// sure after it.
void TRegionLowering::FindPassedOut(const std::vector<TItem>& items) {
    for (const TItem& item : items) {
        if (item.kind == TItemKind::Call) {
            for (int i = 0; i < 2; ++i) {
                if (SureOfTop(item.after, i)) {
                    _passOut[static_cast<size_t>(item.function)][i] = true;
                }
            }
        }
        FindPassedOut(item.body);
    }
}

// The model made canonical with the top cells asked for in their
// registers as well.
void TRegionLowering::CanonicalizePassing(const TTops& which) {
    const std::array<TModelCell, 2> tops = PassedSources(which);
    Canonicalize();
    MoveToPassed(tops, which);
}

// Where the model has the top cells of the stacks asked for, taken
// before the model is made canonical (a Mem cell: none known).
std::array<TModelCell, 2> TRegionLowering::PassedSources(const TTops& which) const {
    std::array<TModelCell, 2> src{};
    for (int i = 0; i < 2; ++i) {
        const std::vector<TModelCell>& cells = _model.stack[i].cells;
        if (which[i] && !cells.empty()) src[static_cast<size_t>(i)] = cells.back();
    }
    return src;
}

// With the model canonical: the top cells asked for into their
// registers, from where they were or from memory. A stack with no cell
// leaves its register as it was; no check point makes sure of it then.
void TRegionLowering::MoveToPassed(const std::array<TModelCell, 2>& src, const TTops& which) {
    auto fromReg = [&](int i) {
        const TModelCell& e = src[static_cast<size_t>(i)];
        return which[i] && e.kind == TModelCell::Reg ? e.reg : -1;
    };
    const int r0 = fromReg(0), r1 = fromReg(1);
    if (r0 == kPassed[1] && r1 == kPassed[0]) {
        xchg(Reg64(kPassed[0]), Reg64(kPassed[1]));
    } else {
        // Stack 1's first where it takes stack 0's register.
        const int order[2] = {r1 == kPassed[0] ? 1 : 0, r1 == kPassed[0] ? 0 : 1};
        for (const int i : order) {
            const int r = i == 0 ? r0 : r1;
            if (r >= 0 && r != kPassed[i]) mov(Reg32(kPassed[i]), Reg32(r));
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (!which[i]) continue;
        const TModelCell& e = src[static_cast<size_t>(i)];
        if (e.kind == TModelCell::Const) {
            mov(Reg32(kPassed[i]), e.value);
        } else if (e.kind == TModelCell::Mem) {
            Label empty;
            cmp(Top(i), Bottom(i));
            je(empty);
            movzx(Reg32(kPassed[i]), word[Top(i) - 2]);
            L(empty);
        }
    }
}

// After a check point sure of them: the passed top cells the model's.
void TRegionLowering::TakePassed(const TTops& which) {
    for (int i = 0; i < 2; ++i) {
        if (!which[i]) continue;
        TStackModel& model = _model.stack[i];
        // Canonical: cells a test reached for are only as in memory.
        if (model.off != 0) throw TCannot{};
        for (const TModelCell& e : model.cells) {
            if (e.kind != TModelCell::Mem) throw TCannot{};
        }
        model.At(0) = {TModelCell::Reg, kPassed[i], 0};
        _regs.MarkTaken(kPassed[i]);
    }
}

}  // namespace duostack::x64
