// The fast loop: runs the compiled form with the hot state in locals.
//
// It must do exactly what the step-at-a-time loop in run.cpp does, step for
// step; fuzz/engine_fuzzer.cpp compares the two. Whatever it does not handle
// itself (a block whose cells or room are not there, the raw flag, input, a
// missing partner, division by zero, a full stack) it hands to that loop for
// one step at an instruction boundary and carries on after it. The tiers
// above it are the tiering's (tiering.h): the loop calls it at a back jump
// and at a sample point, and knows nothing of when code is compiled.
#include "engine/fast_loop.h"

#include <algorithm>

#if defined(__GNUC__) && !defined(__EMSCRIPTEN__)
#define DUOSTACK_COMPUTED_GOTO 1
#else
#define DUOSTACK_COMPUTED_GOTO 0
#endif

namespace duostack {

void TFastPathDelete::operator()(TFastPath* fast) const { delete fast; }

uint64_t TRun::NativeEntries() const { return _fast != nullptr ? _fast->tier.Entries() : 0; }

uint64_t TRun::NativeCompileTries() const {
    return _fast != nullptr ? _fast->tier.CompileTries() : 0;
}

uint64_t TRun::NativeCompiles() const { return _fast != nullptr ? _fast->tier.Compiles() : 0; }

size_t TRun::NativeCodeBytes() const { return _fast != nullptr ? _fast->tier.CodeBytes() : 0; }

TRunView TRun::View() {
    return TRunView{.machine = _m,
                    .console = _console,
                    .program = *_program,
                    .frames = _frames.data(),
                    .breakpoints = BreakpointsIn(_program.get()),
                    .depthLimit = std::min<uint64_t>(_options.maxDepth, _frames.size()),
                    .code = _code,
                    .macro = _macro,
                    .pos = _pos,
                    .steps = _steps,
                    .depth = _depth};
}

// Out of the fast loop, so that its registers stay the loop's.
[[gnu::noinline]] void TRun::Sample() { _fast->tier.Sample(_fast->forms, View()); }

// Cold to the fast loop, since machine code entered runs many rounds:
// else GCC spills the loop's slot pointer for this call, two more
// instructions an op in the loop with the tier's hooks.
[[gnu::noinline, gnu::cold]] TTierEnd TRun::AtBackJump(TCompiledForm& form, TSlot& close, int64_t closePos,
                                             uint64_t stepLimit, TStop& stop) {
    TRunView view = View();
    const TTierEnd end = _fast->tier.AtBackJump(form, close, closePos, stepLimit, view, stop);
    if (end != TTierEnd::NotRun) MoveTo(view);
    return end;
}

void TRun::MoveTo(const TRunView& view) {
    Enter(view.code, view.macro);
    _pos = view.pos;
    _steps = view.steps;
    _depth = view.depth;
    if (view.lastDefined >= 0) {
        _lastDefinition = {view.lastDefined, view.lastDefinedStep};
    }
}

TRunStatus TRun::RunFast(uint64_t limit) {
    if (_fast == nullptr) _fast.reset(new TFastPath(_options));
    // Machine code runs whole rounds: none is made of a region that holds
    // a breakpoint, and what was made before one was set is dropped.
    TTiering& tier = _fast->tier;
    tier.SyncBreakpoints(_debug.breakpointVersion);
    const bool native = tier.HasNativeTier();
    // Cold code is stepped without looking for breakpoints: not while there are any.
    const bool cold = _program->Length() >= _options.coldFrom && _debug.breakpointCount == 0;
    // The loop with the tier's hooks or without, up to `to`.
    auto loop = [this, cold](bool hooks, uint64_t to) {
        if (hooks) return cold ? RunCompiled<true, true>(to) : RunCompiled<true, false>(to);
        return cold ? RunCompiled<false, true>(to) : RunCompiled<false, false>(to);
    };
    if (!native || !tier.ByHeat()) return loop(native, limit);
    // While no loop has machine code only the samples need the tier: the
    // loop without its hooks runs from one sample to the next.
    const uint64_t stopAt = std::min(limit, _maxSteps);
    for (;;) {
        while (!tier.HasCode()) {
            if (_steps >= tier.NextSample() && _steps < stopAt) {
                Sample();
                continue;
            }
            const TRunStatus status = loop(false, std::min(limit, tier.NextSample()));
            if (status != TRunStatus::BudgetSpent || _steps >= limit) return status;
        }
        // Short of the limit, the run is back when no code is left.
        const TRunStatus status = loop(true, limit);
        if (status != TRunStatus::BudgetSpent || _steps >= limit) return status;
    }
}

#if DUOSTACK_COMPUTED_GOTO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif

template <bool kNative, bool kCold>
TRunStatus TRun::RunCompiled(uint64_t limit) {
    TCompiledForms& forms = _fast->forms;
    // Whichever comes first: the caller's budget or the error stop, and
    // with a native tier that compiles by heat, the next sample.
    const uint64_t stopAt = std::min(limit, _maxSteps);
    const bool sampling = kNative && _fast->tier.ByHeat();
    uint64_t hardLimit = sampling ? std::min(stopAt, _fast->tier.NextSample()) : stopAt;

    TCompiledForm* form = nullptr;
    TSlot* base = nullptr;  // the slot of the running code's position 0
    THeat* heats = nullptr;
    int64_t offset = 0;  // of the running code in its buffer
    int64_t length = 0;
    uint32_t gen = 0;
    int64_t pos = _pos;
    uint64_t steps = _steps;
    TSlot* slot = nullptr;
    // The active stack as pointers: its bottom, one past its top, its limit.
    TCellStack* s = nullptr;
    TCellStack* other = nullptr;
    // The run goes on where it was (back from a macro, after a sample, or
    // resumed): no new entry of its span, so cold code stays cold. Else
    // each sample would decode a span, and with huge pages fault in 2 MiB
    // of slots for it.
    bool returned = kCold;
    Cell* sb = nullptr;
    Cell* sp = nullptr;
    Cell* sl = nullptr;
    // How the last single steps ended (slow:, cold:).
    TStepEnd stepEnd = TStepEnd::Next;

#define LOAD_STACKS()                                   \
    s = &_m.Active();                                   \
    other = &_m.Other();                                \
    sb = s->Span().bottom;                              \
    sp = s->Span().end;                                 \
    sl = s->Span().limit
#define SAVE()               \
    s->SetEnds(sb, sp);      \
    _pos = pos;              \
    _steps = steps
// The running code changed (a call, a return, a definition): find its form.
#define LOAD_CODE()                                          \
    if (form == nullptr || form->Root() != _code.root) {     \
        form = forms.For(_code.root);                        \
        if (form == nullptr) {                               \
            SAVE();                                          \
            return _debug.breakpointCount != 0               \
                       ? RunReference<true>(limit)           \
                       : RunReference<false>(limit);         \
        }                                                    \
    }                                                        \
    form->Sync(_m, BreakpointsIn(_code.root), _debug.breakpointVersion); \
    gen = form->Generation();                                \
    heats = form->Heats();                                   \
    offset = _code.offset;                                   \
    base = form->Slots() + offset;                           \
    length = _code.length
// Leaves this slot, not yet run, to the step-at-a-time loop (the steps are
// counted as StepsAfter and StepsFrom in compiled.h say).
#define TO_SINGLE_STEP()           \
    do {                           \
        steps -= StepsFrom(*slot); \
        SLOT_TO_POS();             \
        goto slow;                 \
    } while (0)

#if DUOSTACK_COMPUTED_GOTO
#define DUOSTACK_FAST_X(name, shape) &&op_##name,
    static const void* const kLabels[] = {DUOSTACK_ALL_FAST_OPS(DUOSTACK_FAST_X)};
#undef DUOSTACK_FAST_X
#define DISPATCH(o) goto* kLabels[static_cast<uint8_t>(o)]
#define CASE(name) op_##name:
#else
    TFastOp dispatchOp = TFastOp::Entry;
#define DISPATCH(o)         \
    do {                    \
        dispatchOp = (o);   \
        goto dispatch;      \
    } while (0)
#define CASE(name) case TFastOp::name:
#endif
// Within a block the slot is the position; `pos` is brought up to date
// (SLOT_TO_POS) only where the block is left.
#define NEXT()                 \
    do {                       \
        slot += slot->length;  \
        DISPATCH(slot->next);  \
    } while (0)
#define SLOT_TO_POS() pos = slot - base
// Enters the block at `pos` when the skip and raw flags are known to be
// clear, with only the checks that the block needs.
#define ENTER()                                                                        \
    do {                                                                               \
        slot = base + pos;                                                             \
        if (pos < length && slot->gen == gen && sp - sb >= slot->need &&               \
            sl - sp >= slot->room && steps + slot->blockSteps <= hardLimit) {          \
            steps += slot->blockSteps;                                                 \
            DISPATCH(slot->op);                                                        \
        }                                                                              \
        goto entry;                                                                    \
    } while (0)

    LOAD_STACKS();
    LOAD_CODE();

entry:
    if (pos >= length) {
        if (_depth == 0) {
            SAVE();
            _result.stop = TStop::End;
            return TRunStatus::Ended;
        }
        Return();
        pos = _pos + 1;
        LOAD_CODE();
        if constexpr (kCold) returned = true;
        goto entry;
    }
    if (_m.SkipNext()) {
        // A skipped instruction does nothing, not even to the raw flag.
        _m.SetSkipNext(false);
        ++pos;
        goto entry;
    }
    if (steps >= hardLimit) {
        SAVE();
        // As in the step-at-a-time loop, a breakpoint comes before the limits.
        if (_debug.breakpointCount != 0 && BreakHere()) return TRunStatus::Breakpoint;
        if (sampling && steps < stopAt) {
            Sample();
            // Every loop's code given up: back to the loop without hooks.
            if (!_fast->tier.HasCode()) return TRunStatus::BudgetSpent;
            hardLimit = std::min(stopAt, _fast->tier.NextSample());
            LOAD_CODE();
            if constexpr (kCold) returned = true;
            goto entry;
        }
        if (steps >= _maxSteps) {
            Stop(TStop::StepLimit);
            return TRunStatus::Stopped;
        }
        return TRunStatus::BudgetSpent;
    }
    if (_m.RawNext()) goto slow;
    if constexpr (kCold) {
        // Entered for the first time, code runs in single steps, and goes
        // on so when a macro returns to it; entered again, it is decoded.
        if (THeat& heat = heats[SpanOf(offset + pos)]; heat != THeat::Decoded) {
            if (heat == THeat::Unseen || returned) {
                heat = THeat::Seen;
                returned = false;
                goto cold;
            }
        }
        returned = false;
    }
    slot = base + pos;
    if (slot->gen != gen) form->Decode(_m, _code.offset + pos);
    if (sp - sb < slot->need || sl - sp < slot->room || steps + slot->blockSteps > hardLimit) {
        goto slow;
    }
    steps += slot->blockSteps;
    DISPATCH(slot->op);

slow:
    // One step of the step-at-a-time loop, which may call, return, define
    // or stop: everything is reloaded after it. Every breakpoint's step
    // comes here (a slot of its own), and asks first.
    SAVE();
    if (_debug.breakpointCount != 0 && BreakHere()) return TRunStatus::Breakpoint;
    stepEnd = TakeStep();
    goto stepped;

cold:
    __attribute__((unused));  // reached only where kCold
    // Code that may run only once: single steps, without decoding it.
    SAVE();
    stepEnd = RunCold(hardLimit, *form);

stepped:
    switch (stepEnd) {
        case TStepEnd::Next: break;
        case TStepEnd::Stop: return TRunStatus::Stopped;
        case TStepEnd::Wait: return TRunStatus::WaitingForInput;
    }
    pos = _pos;
    steps = _steps;
    LOAD_STACKS();
    LOAD_CODE();
    goto entry;

output_failed:
    // The write was the slot's last position ("_;" is one slot).
    steps -= StepsAfter(*slot);
    SLOT_TO_POS();
    pos += slot->length - 1;
    SAVE();
    Stop(TStop::OutputFailed);
    return TRunStatus::Stopped;

#if !DUOSTACK_COMPUTED_GOTO
dispatch:
    switch (dispatchOp) {
#endif
        CASE(Entry) {
            SLOT_TO_POS();
            goto entry;
        }
        CASE(Slow) TO_SINGLE_STEP();
        CASE(Nop) NEXT();
        CASE(PushConst) {
            *sp++ = static_cast<Cell>(slot->arg);
            NEXT();
        }
        CASE(Drop) {
            --sp;
            NEXT();
        }
        CASE(DropSecond) {
            sp[-2] = sp[-1];
            --sp;
            NEXT();
        }
        CASE(AddK) {
            sp[-1] = static_cast<Cell>(sp[-1] + slot->arg);
            NEXT();
        }
        CASE(ShiftLeft) {
            sp[-1] = static_cast<Cell>(static_cast<uint32_t>(sp[-1]) << slot->arg);
            NEXT();
        }
        CASE(ShiftRight) {
            sp[-1] = static_cast<Cell>(sp[-1] >> slot->arg);
            NEXT();
        }
        CASE(RotateK) {
            const uint32_t v = sp[-1];
            sp[-1] = static_cast<Cell>((v << slot->arg) | (v >> (16 - slot->arg)));
            NEXT();
        }
        // A command that computes a value from the top: by its value function
        // (the runs that fold have ops of their own above).
#define DUOSTACK_TOP_CASE(category, op, ...) \
    CASE(op) {                               \
        sp[-1] = value::op(sp[-1]);          \
        NEXT();                              \
    }
        DUOSTACK_TOP_COMMANDS(DUOSTACK_TOP_CASE)
#undef DUOSTACK_TOP_CASE
        CASE(Swap) {
            const Cell top = sp[-1];
            sp[-1] = sp[-2];
            sp[-2] = top;
            NEXT();
        }
        // The block's check made sure of two cells; a division by zero is
        // left to the step-at-a-time loop, which stops there.
#define DUOSTACK_PAIR_CASE(category, op, ...)                          \
    CASE(op) {                                                         \
        if (DividesBySecond(TPairOp::op) && sp[-2] == 0) TO_SINGLE_STEP();       \
        sp[0] = value::op(sp[-1], sp[-2]);                             \
        ++sp;                                                          \
        NEXT();                                                        \
    }
        DUOSTACK_PAIR_COMMANDS(DUOSTACK_PAIR_CASE)
#undef DUOSTACK_PAIR_CASE
        CASE(CountCells) {
            sp[0] = static_cast<Cell>(sp - sb);
            ++sp;
            NEXT();
        }
        CASE(WriteNumber) {
            _console.WriteDecimal(sp[-1]);
            if (_console.WriteFailed()) goto output_failed;
            NEXT();
        }
        CASE(WriteCharacter) {
            _console.WriteChar(sp[-1]);
            if (_console.WriteFailed()) goto output_failed;
            NEXT();
        }
        CASE(Quote) {
            // The last slot of its block: the run goes on after the text.
            SLOT_TO_POS();
            const int64_t e = pos + slot->arg;
            if (slot->arg == 0 || e >= length) TO_SINGLE_STEP();
            _console.WriteCodes(_bytes + pos + 1, static_cast<size_t>(e - pos - 1));
            pos = e;
            if (_console.WriteFailed()) {
                SAVE();
                Stop(TStop::OutputFailed);
                return TRunStatus::Stopped;
            }
            ++pos;
            ENTER();
        }
        CASE(CopyToOther) {
            const TCellStack::TSpan to = other->Span();
            if (to.end == to.limit) TO_SINGLE_STEP();
            *to.end = sp[-1];
            other->SetEnds(to.bottom, to.end + 1);
            NEXT();
        }
        CASE(WhileOpen) {
            if (sp[-1] != 0) NEXT();
            goto jump_forward;
        }
        CASE(UntilOpen) {
            if (sp[-1] == 0) NEXT();
            goto jump_forward;
        }
        CASE(WhileClose) {
            if (sp[-1] == 0) NEXT();
            goto jump_back;
        }
        CASE(UntilClose) {
            if (sp[-1] != 0) NEXT();
            goto jump_back;
        }
        CASE(SkipIfZero) {
            if (sp[-1] != 0) NEXT();
            goto skip;
        }
        CASE(SkipIfNonZero) {
            if (sp[-1] == 0) NEXT();
            goto skip;
        }
        CASE(TopToBottom) {
            if (sb == s->Span().store) TO_SINGLE_STEP();
            *--sb = *--sp;
            NEXT();
        }
        CASE(BottomToTop) {
            // The cells end where the step-at-a-time loop leaves them.
            switch (BottomToTopOn(sp - sb)) {
                case TBottomToTop::Stays: break;
                case TBottomToTop::Swaps: {
                    const Cell bottom = sb[0];
                    sb[0] = sb[1];
                    sb[1] = bottom;
                    break;
                }
                case TBottomToTop::Moves: *sp++ = *sb++; break;
            }
            NEXT();
        }
        CASE(SwitchStack) {
            s->SetEnds(sb, sp);
            _m.SwitchMode();
            LOAD_STACKS();
            SLOT_TO_POS();
            ++pos;
            ENTER();
        }
        CASE(Define) {
            // The last slot of its block.
            SLOT_TO_POS();
            const int64_t e = pos + slot->arg;
            if (slot->arg == 0 || e >= length) TO_SINGLE_STEP();
            SAVE();
            Define(_bytes[pos + 1], pos + 2, e);
            pos = _pos + 1;
            LOAD_CODE();
            ENTER();
        }
        CASE(Invoke) {
            SLOT_TO_POS();
            const uint8_t c = static_cast<uint8_t>(slot->arg);
            if (_depth < _options.maxDepth && _depth < _frames.size()) {
                _frames[_depth++] = TFrame{pos, _macro, c};
                Enter(MacroCode(_m, c), c);
                pos = 0;
                LOAD_CODE();
                ENTER();
            }
            // The depth limit or a frame store to grow.
            _pos = pos;
            if (!Invoke(c)) {
                SAVE();
                return TRunStatus::Stopped;
            }
            pos = 0;
            LOAD_CODE();
            goto entry;
        }
        CASE(Raw) {
            _m.SetRawNext(true);
            SLOT_TO_POS();
            ++pos;
            goto entry;
        }
#if !DUOSTACK_COMPUTED_GOTO
    }
#endif

jump_forward:
    // "[" on 0 or "(" on anything else: on after the partner.
    {
        SLOT_TO_POS();
        const int64_t e = pos + slot->arg;
        if (slot->arg == 0 || e >= length) TO_SINGLE_STEP();
        steps -= StepsAfter(*slot);
        pos = e + 1;
        ENTER();
    }

skip:
    // The skip flag is taken by the next turn of the loop, here or, at the
    // end of a macro, in its caller.
    steps -= StepsAfter(*slot);
    _m.SetSkipNext(true);
    SLOT_TO_POS();
    ++pos;
    goto entry;

jump_back:
    // The jump lands before the partner, which runs again: when it runs as
    // its command and the step fits, it is taken here at once (the top cell
    // has not changed, so it does not jump), and the body's block is entered
    // with the checks that may have changed since.
    {
        SLOT_TO_POS();
        const int64_t q = pos + slot->arg;
        if (slot->arg == 0 || q < 0) TO_SINGLE_STEP();
        steps -= StepsAfter(*slot);
        // The slot's flag read the raw flag off the byte before the partner
        // in the whole buffer; at the start of a macro body there is none.
        const bool rawBefore = q == 0 && _code.offset > 0 && _bytes[-1] == kRawCharacter;
        if ((slot->flags & kRerunPartner) == 0 || rawBefore || steps >= hardLimit) {
            pos = q;
            _m.SetRawNext(q > 0 && _bytes[q - 1] == kRawCharacter);
            goto entry;
        }
        ++steps;
        pos = q + 1;
        if constexpr (kNative) {
            if (TTiering::WantsBackJump(slot->flags, sampling)) {
                SAVE();
                TStop stop = TStop::End;
                // Machine code runs to the budget, not to the next sample:
                // the samples look for hot code in the interpreter, and an
                // exit deep in a recursion would leave the rest of it there.
                switch (AtBackJump(*form, *slot, slot - base, stopAt, stop)) {
                    case TTierEnd::NotRun: break;
                    case TTierEnd::Ran:
                        pos = _pos;
                        steps = _steps;
                        LOAD_STACKS();
                        LOAD_CODE();
                        goto entry;
                    case TTierEnd::Stopped:
                        Stop(stop);
                        return TRunStatus::Stopped;
                }
            }
        }
        ENTER();
    }


#undef LOAD_STACKS
#undef SAVE
#undef LOAD_CODE
#undef TO_SINGLE_STEP
#undef DISPATCH
#undef CASE
#undef NEXT
#undef SLOT_TO_POS
#undef ENTER
}

template TRunStatus TRun::RunCompiled<false, false>(uint64_t limit);
template TRunStatus TRun::RunCompiled<false, true>(uint64_t limit);
template TRunStatus TRun::RunCompiled<true, false>(uint64_t limit);
template TRunStatus TRun::RunCompiled<true, true>(uint64_t limit);

#if DUOSTACK_COMPUTED_GOTO
#pragma GCC diagnostic pop
#endif

// Goes on while the run moves forward through spans never entered before,
// marking each as entered; a backward jump, a call, or going on into a span
// entered before hands the run back, and the fast loop decodes what it
// enters then. A return goes on in the caller's span unless that one is
// decoded already. So a loop is decoded from its second round on, and a
// macro from its second call.
TRun::TStepEnd TRun::RunCold(uint64_t limit, TCompiledForm& form) {
    const TCodeBuffer* root = form.Root();
    uint64_t span = SpanOf(_code.offset + _pos);
    // Where the next span starts, in the running code.
    int64_t spanEnd = static_cast<int64_t>((span + 1) * kBlockSpan) - _code.offset;
    // Whether the run goes on cold in the span it is now in, having entered
    // it (`returned`: come back to it from a macro).
    auto goOn = [&](bool returned) {
        const uint64_t at = SpanOf(_code.offset + _pos);
        if (at != span || !returned) {
            THeat& heat = form.Heats()[at];
            if (heat == THeat::Unseen) {
                heat = THeat::Seen;
            } else if (!returned || heat == THeat::Decoded) {
                return false;
            }
        }
        span = at;
        spanEnd = static_cast<int64_t>((span + 1) * kBlockSpan) - _code.offset;
        return true;
    };
    for (;;) {
        if (_pos >= _code.length) {
            if (_depth == 0) return TStepEnd::Next;
            Return();
            ++_pos;
            if (_code.root != root) return TStepEnd::Next;
            if (_pos < _code.length && !goOn(true)) return TStepEnd::Next;
            continue;
        }
        const int64_t from = _pos;
        const uint8_t* code = _bytes;
        const uint64_t depth = _depth;
        if (_m.SkipNext()) {
            // A skipped instruction does nothing, not even to the raw flag.
            _m.SetSkipNext(false);
            ++_pos;
        } else {
            if (_steps >= limit) return TStepEnd::Next;
            if (const TStepEnd end = TakeStep(); end != TStepEnd::Next) return end;
        }
        // Forward in the same code (a step, a skip, a jump over a body or
        // text) enters only a new span; anything else (a backward jump, a
        // call, a definition that replaced the running macro) enters its
        // span. The running code's bytes start elsewhere whenever it changes.
        if (_bytes == code && _depth == depth && _pos > from) {
            if (_pos < spanEnd || _pos >= _code.length) continue;
        } else {
            if (_code.root != root) return TStepEnd::Next;
            if (_pos >= _code.length) continue;
        }
        if (!goOn(false)) return TStepEnd::Next;
    }
}

}  // namespace duostack
