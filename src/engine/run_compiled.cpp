// The fast loop: runs the compiled form with the hot state in locals.
//
// It must do exactly what the step-at-a-time loop in run.cpp does, step for
// step; fuzz/engine_fuzzer.cpp compares the two. Whatever it does not handle
// itself (a block whose cells or room are not there, the raw flag, input, a
// missing partner, division by zero, a full stack) it hands to that loop for
// one step at an instruction boundary and carries on after it.
#include <algorithm>

#include "engine/compiled.h"
#include "engine/native.h"
#include "engine/run.h"

#if defined(__GNUC__) && !defined(__EMSCRIPTEN__)
#define DUOSTACK_COMPUTED_GOTO 1
#else
#define DUOSTACK_COMPUTED_GOTO 0
#endif

namespace duostack {

#if DUOSTACK_COMPUTED_GOTO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif

template <bool kNative, bool kCold>
TRunStatus TRun::RunCompiled(uint64_t limit) {
    if (_forms == nullptr) _forms = std::make_unique<TCompiledForms>();
    // Whichever comes first: the caller's budget or the error stop.
    const uint64_t hardLimit = std::min(limit, _maxSteps);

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
    // The run has just come back from a macro.
    bool returned = false;
    Cell* sb = nullptr;
    Cell* sp = nullptr;
    Cell* sl = nullptr;

#define LOAD_STACKS()       \
    s = &_m.Active();       \
    other = &_m.Other();    \
    sb = s->_bottom;        \
    sp = s->_end;           \
    sl = s->_limit
#define SAVE()     \
    s->_bottom = sb;   \
    s->_end = sp;      \
    _pos = pos;        \
    _steps = steps
// The running code changed (a call, a return, a definition): find its form.
#define LOAD_CODE()                                          \
    if (form == nullptr || form->Root() != _code.root) {     \
        form = _forms->For(_code.root);                      \
        if (form == nullptr) {                               \
            SAVE();                                          \
            return RunReference<false>(limit);               \
        }                                                    \
    }                                                        \
    form->Sync(_m);                                          \
    gen = form->Generation();                                \
    heats = form->Heats();                                   \
    offset = _code.offset;                                   \
    base = form->Slots() + offset;                           \
    length = _code.length
// Steps are counted for a whole block on entering it; an exit from the
// middle gives back those of the slots after this one.
#define UNCOUNT_REST() steps -= slot->blockSteps - slot->steps
// Leaves this slot, not yet run, to the step-at-a-time loop.
#define BAIL()                      \
    do {                            \
        steps -= slot->blockSteps;  \
        HERE();                     \
        goto slow;                  \
    } while (0)

#if DUOSTACK_COMPUTED_GOTO
#define DUOSTACK_LABEL(name) &&op_##name,
    static const void* const kLabels[] = {DUOSTACK_FAST_OPS(DUOSTACK_LABEL)};
#undef DUOSTACK_LABEL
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
// (HERE) only where the block is left.
#define NEXT()                 \
    do {                       \
        slot += slot->length;  \
        DISPATCH(slot->next);  \
    } while (0)
#define HERE() pos = slot - base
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
    // or stop: everything is reloaded after it.
    SAVE();
    switch (TakeStep()) {
        case TStepEnd::Next: break;
        case TStepEnd::Stop: return TRunStatus::Stopped;
        case TStepEnd::Wait: return TRunStatus::WaitingForInput;
    }
    pos = _pos;
    steps = _steps;
    LOAD_STACKS();
    LOAD_CODE();
    goto entry;

cold:
    __attribute__((unused));  // reached only where kCold
    // Code that may run only once: single steps, without decoding it.
    SAVE();
    switch (RunCold(hardLimit, *form)) {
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
    UNCOUNT_REST();
    HERE();
    pos += slot->length - 1;
    SAVE();
    Stop(TStop::OutputFailed);
    return TRunStatus::Stopped;

#if !DUOSTACK_COMPUTED_GOTO
dispatch:
    switch (dispatchOp) {
#endif
        CASE(Entry) {
            HERE();
            goto entry;
        }
        CASE(Slow) BAIL();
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
        CASE(Square) {
            sp[-1] = static_cast<Cell>(SquareOf(sp[-1]));
            NEXT();
        }
        CASE(SquareComplement) {
            sp[-1] = static_cast<Cell>(SquareOf(~static_cast<int32_t>(sp[-1])));
            NEXT();
        }
        CASE(Swap) {
            const Cell top = sp[-1];
            sp[-1] = sp[-2];
            sp[-2] = top;
            NEXT();
        }
        CASE(Add) {
            sp[0] = static_cast<Cell>(sp[-1] + sp[-2]);
            ++sp;
            NEXT();
        }
        CASE(Subtract) {
            sp[0] = static_cast<Cell>(sp[-1] - sp[-2]);
            ++sp;
            NEXT();
        }
        CASE(Multiply) {
            sp[0] = static_cast<Cell>(static_cast<uint32_t>(sp[-1]) * sp[-2]);
            ++sp;
            NEXT();
        }
        CASE(Divide) {
            if (sp[-2] == 0) BAIL();
            sp[0] = static_cast<Cell>(sp[-1] / sp[-2]);
            ++sp;
            NEXT();
        }
        CASE(Remainder) {
            if (sp[-2] == 0) BAIL();
            sp[0] = static_cast<Cell>(sp[-1] % sp[-2]);
            ++sp;
            NEXT();
        }
        CASE(Greater) {
            sp[0] = sp[-1] > sp[-2] ? 1 : 0;
            ++sp;
            NEXT();
        }
        CASE(Equal) {
            sp[0] = sp[-1] == sp[-2] ? 1 : 0;
            ++sp;
            NEXT();
        }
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
            HERE();
            const int64_t e = pos + slot->arg;
            if (slot->arg == 0 || e >= length) BAIL();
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
            if (other->_end == other->_limit) BAIL();
            *other->_end++ = sp[-1];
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
            if (sb == s->_store) BAIL();
            *--sb = *--sp;
            NEXT();
        }
        CASE(BottomToTop) {
            // The cells end where RemoveAt and PushTop leave them: one stays,
            // two swap in place, more move up by one.
            if (sp - sb > 2) {
                *sp++ = *sb++;
            } else if (sp - sb == 2) {
                const Cell bottom = sb[0];
                sb[0] = sb[1];
                sb[1] = bottom;
            }
            NEXT();
        }
        CASE(SwitchStack) {
            s->_bottom = sb;
            s->_end = sp;
            _m.SwitchMode();
            LOAD_STACKS();
            HERE();
            ++pos;
            ENTER();
        }
        CASE(Define) {
            HERE();
            const int64_t e = pos + slot->arg;
            if (slot->arg == 0 || e >= length) BAIL();
            const uint8_t name = _bytes[pos + 1];
            const int64_t start = pos + 2;
            _m.DefineMacro(name,
                           TCodeView{_code.root, _code.offset + start, e > start ? e - start : 0});
            pos = e + 1;
            // A body that redefines its own macro goes on in the new text.
            if (name == _macro) Reload();
            LOAD_CODE();
            ENTER();
        }
        CASE(Invoke) {
            HERE();
            const uint8_t c = static_cast<uint8_t>(slot->arg);
            if (_depth < _maxDepth && _depth < _frames.size()) {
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
            HERE();
            ++pos;
            goto entry;
        }
#if !DUOSTACK_COMPUTED_GOTO
    }
#endif

jump_forward:
    // "[" on 0 or "(" on anything else: on after the partner.
    {
        HERE();
        const int64_t e = pos + slot->arg;
        if (slot->arg == 0 || e >= length) BAIL();
        UNCOUNT_REST();
        pos = e + 1;
        ENTER();
    }

skip:
    // The skip flag is taken by the next turn of the loop, here or, at the
    // end of a macro, in its caller.
    UNCOUNT_REST();
    _m.SetSkipNext(true);
    HERE();
    ++pos;
    goto entry;

jump_back:
    // The jump lands before the partner, which runs again: when it runs as
    // its command and the step fits, it is taken here at once (the top cell
    // has not changed, so it does not jump), and the body's block is entered
    // with the checks that may have changed since.
    {
        HERE();
        const int64_t q = pos + slot->arg;
        if (slot->arg == 0 || q < 0) BAIL();
        UNCOUNT_REST();
        // The slot's flag read the raw flag off the byte before the partner
        // in the whole buffer; at the start of a macro body there is none.
        const bool rawBefore = q == 0 && _code.offset > 0 && _bytes[-1] == '_';
        if ((slot->flags & kRerunPartner) == 0 || rawBefore || steps >= hardLimit) {
            pos = q;
            _m.SetRawNext(q > 0 && _bytes[q - 1] == '_');
            goto entry;
        }
        ++steps;
        pos = q + 1;
        if constexpr (kNative) {
            if ((slot->flags & kNativeNever) == 0) {
                // The state goes through the members, so that no local has
                // its address taken.
                SAVE();
                switch (RunNative(*form, *slot, slot - base, hardLimit)) {
                    case TNativeEnd::NotRun: break;
                    case TNativeEnd::Ran:
                        pos = _pos;
                        steps = _steps;
                        LOAD_STACKS();
                        goto entry;
                    case TNativeEnd::OutputFailed:
                        Stop(TStop::OutputFailed);
                        return TRunStatus::Stopped;
                }
            }
        }
        ENTER();
    }


#undef LOAD_STACKS
#undef SAVE
#undef LOAD_CODE
#undef UNCOUNT_REST
#undef BAIL
#undef DISPATCH
#undef CASE
#undef NEXT
#undef HERE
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
            // TakeStep, here where most steps are taken.
            ++_steps;
            const TStepEnd end = ExecuteStep();
            if (end != TStepEnd::Next) {
                if (end == TStepEnd::Wait) --_steps;
                return end;
            }
            ++_pos;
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

size_t TRun::NativeCodeBytes() const { return _native != nullptr ? _native->CodeBytes() : 0; }

TRun::TNativeEnd TRun::RunNative(TCompiledForm& form, TSlot& close, int64_t closePos,
                                 uint64_t hardLimit) {
    const int64_t open = _code.offset + _pos - 1;
    const TNativeLoop* loop = nullptr;
    if ((close.flags & kNativeReady) != 0) {
        loop = _native->Find(&form, open);
        // Dropped when code memory filled up: count again.
        if (loop == nullptr) close.flags &= kRerunPartner;
    } else if ((close.flags >> kNativeCountShift) < _nativeAfter) {
        if ((++_nativeTick & _nativeSample) == 0) close.flags += kNativeCountStep;
    } else {
        loop = _native->Compile(&form, _m, _console, open, _code.offset + closePos);
        close.flags |= loop != nullptr ? kNativeReady : kNativeNever;
    }
    // Machine code writes into the output buffer unchecked, so not after a
    // refused write (the run would have stopped, but the console may be an
    // earlier run's).
    if (loop == nullptr || hardLimit - _steps < loop->roundSteps || _console.WriteFailed()) {
        return TNativeEnd::NotRun;
    }

    TCellStack* stacks[2] = {&_m.Active(), &_m.Other()};
    TNativeState state;
    for (int i = 0; i < 2; ++i) {
        state.top[i] = stacks[i]->_end;
        state.bottom[i] = stacks[i]->_bottom;
        state.store[i] = stacks[i]->_store;
        state.limit[i] = stacks[i]->_limit;
    }
    state.steps = _steps;
    state.roundLimit = hardLimit - loop->roundSteps;
    state.console = &_console;
    state.outData = _console.OutputBuffer();
    state.outUsed = _console.OutputUsed();
    ++_nativeEntries;
    loop->code(&state);
    for (int i = 0; i < 2; ++i) {
        stacks[i]->_end = state.top[i];
        stacks[i]->_bottom = state.bottom[i];
    }
    if (state.switched != 0) _m.SwitchMode();
    _steps = state.steps;
    _pos += state.exit - 1;
    return state.outputFailed != 0 ? TNativeEnd::OutputFailed : TNativeEnd::Ran;
}

}  // namespace duostack
