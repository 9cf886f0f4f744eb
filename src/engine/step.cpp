#include "engine/step.h"

#include <cmath>
#include <limits>

namespace duostack {

#if defined(__GNUC__)
#define DUOSTACK_INLINE inline __attribute__((always_inline))
#define DUOSTACK_COLD __attribute__((cold, noinline))
#else
#define DUOSTACK_INLINE inline
#define DUOSTACK_COLD
#endif

namespace {

// Squares go through the double-precision power function and the
// processor's conversion: a square above INT32_MAX becomes INT32_MIN, whose
// low 16 bits are 0.
int32_t SquareOf(int32_t value) { return TruncToInt(std::pow(static_cast<double>(value), 2.0)); }

// One run of the loop. Macro invocation does not recurse natively: it pushes
// a frame onto the machine's frame store and switches the running code, so
// nesting depth is bounded by TRunOptions::maxDepth, never by the C++ stack.
template <bool kTrace>
class TRun {
public:
    TRun(TMachine& machine, TConsole& console, const TCodeBuffer& program,
         const TRunOptions& options)
        : _m(machine),
          _console(console),
          _program(program),
          _maxSteps(options.maxSteps == 0 ? std::numeric_limits<uint64_t>::max()
                                          : options.maxSteps),
          _maxDepth(options.maxDepth),
          _tracer(options.tracer) {
        Enter(TCodeView{&program, 0, program.Length()}, -1);
        SelectStacks();
    }

    TRunResult RunCode();

private:
    DUOSTACK_INLINE bool ExecuteStep();

    void Enter(const TCodeView& code, int macro) {
        _code = code;
        _bytes = code.root->Bytes() + code.offset;
        _macro = macro;
    }
    // The running macro's text as the table holds it now: a definition may
    // have replaced it since the last step.
    void Reload() {
        if (_macro >= 0) Enter(MacroCode(_m, static_cast<uint8_t>(_macro)), _macro);
    }
    void SelectStacks() {
        _active = &_m.Active();
        _other = &_m.Other();
    }
    bool Invoke(uint8_t c);
    void Return();
    DUOSTACK_COLD bool Stop(TStop stop, char16_t sought = 0);
    DUOSTACK_COLD void Trace(uint8_t c);

    TMachine& _m;
    TConsole& _console;
    const TCodeBuffer& _program;
    const uint64_t _maxSteps;
    const uint64_t _maxDepth;
    TTracer* const _tracer;

    TCodeView _code;
    const uint8_t* _bytes = nullptr;
    int64_t _pos = 0;
    int _macro = -1;
    uint64_t _depth = 0;
    uint64_t _steps = 0;
    TCellStack* _active = nullptr;
    TCellStack* _other = nullptr;
    TRunResult _result;
};

template <bool kTrace>
TRunResult TRun<kTrace>::RunCode() {
    for (;;) {
        if (_pos >= _code.length) {
            if (_depth == 0) break;
            Return();
        } else if (_m._skipNext != 0) {
            // A skipped instruction does nothing, not even to the raw flag.
            _m._skipNext = 0;
        } else {
            if (++_steps > _maxSteps) {
                --_steps;
                Stop(TStop::StepLimit);
                break;
            }
            if constexpr (kTrace) Trace(_bytes[_pos]);
            if (!ExecuteStep()) break;
        }
        ++_pos;
    }
    _result.steps = _steps;
    return _result;
}

template <bool kTrace>
bool TRun<kTrace>::Invoke(uint8_t c) {
    if (_depth >= _maxDepth) return Stop(TStop::NestingTooDeep);
    if (_depth == _m._frameCapacity && !_m.GrowFrames()) return Stop(TStop::OutOfMemory);
    _m._frames[_depth++] = TFrame{_pos, static_cast<int16_t>(_macro), c};
    Enter(MacroCode(_m, c), c);
    _pos = -1;  // the loop's increment starts the body at 0
    return true;
}

template <bool kTrace>
void TRun<kTrace>::Return() {
    const TFrame& frame = _m._frames[--_depth];
    _pos = frame.position;
    if (frame.macro < 0) {
        Enter(TCodeView{&_program, 0, _program.Length()}, -1);
    } else {
        Enter(MacroCode(_m, static_cast<uint8_t>(frame.macro)), frame.macro);
    }
    // The step that invoked the macro still holds the invoking character.
    _m._rawNext = frame.invoker == '_' ? 1 : 0;
}

template <bool kTrace>
bool TRun<kTrace>::Stop(TStop stop, char16_t sought) {
    _result.stop = stop;
    _result.sought = sought;
    _result.where = _code;
    _result.position = _pos;
    _result.macro = _macro;
    return false;
}

template <bool kTrace>
void TRun<kTrace>::Trace(uint8_t c) {
    _tracer->OnStep(
        TStepInfo{_steps, _depth, _macro, _pos, c, _m.Dispatch(_m._rawNext != 0, c), _m});
}

// Command bodies. Each either falls out of the switch (the step is done) or
// returns false through Stop().
#define PUSH(stack, value) \
    if (!(stack)->PushTop(value)) return Stop(TStop::OutOfMemory)
#define CHECK_OUTPUT() \
    if (_console.WriteFailed()) return Stop(TStop::OutputFailed)

template <bool kTrace>
DUOSTACK_INLINE bool TRun<kTrace>::ExecuteStep() {
    const uint8_t c = _bytes[_pos];
    const TOp op = _m.Dispatch(_m._rawNext != 0, c);
    // Every instruction but "_" clears the raw flag; a backward jump and the
    // end of a macro set it from the character they land on.
    _m._rawNext = 0;
    TCellStack& s = *_active;
    const int64_t n = s.Count();

    switch (op) {
        case TOp::Nop:
        case TOp::EndDefine: break;
        case TOp::Raw: _m._rawNext = 1; break;
        case TOp::Invoke: return Invoke(c);

        // Stack and arithmetic. A cell that is not there reads as 0, and a
        // command that would remove or change it leaves the stack alone.
        case TOp::PushZero: PUSH(&s, 0); break;
        case TOp::Drop:
            if (n > 0) s.RemoveAt(n - 1);
            break;
        case TOp::DropSecond:
            if (n > 1) s.RemoveAt(n - 2);
            break;
        case TOp::Increment:
            if (n > 0) s.Set(n - 1, s.At(n - 1) + 1);
            break;
        case TOp::Decrement:
            if (n > 0) s.Set(n - 1, s.At(n - 1) - 1);
            break;
        case TOp::Square:
            if (n > 0) s.Set(n - 1, SquareOf(s.At(n - 1)));
            break;
        case TOp::Double:
            if (n > 0) s.Set(n - 1, s.At(n - 1) * 2);
            break;
        case TOp::Halve:
            if (n > 0) s.Set(n - 1, s.At(n - 1) / 2);
            break;
        case TOp::Rotate:
            if (n > 0) s.Set(n - 1, Rotl16(s.At(n - 1)));
            break;
        case TOp::SquareComplement:
            if (n > 0) s.Set(n - 1, SquareOf(~static_cast<int32_t>(s.At(n - 1))));
            break;
        case TOp::Swap:
            if (n > 1) {
                const Cell top = s.At(n - 1);
                s.Set(n - 1, s.At(n - 2));
                s.Set(n - 2, top);
            }
            break;
        case TOp::TopToBottom:
            if (n > 0) s.PushBottom(s.RemoveAt(n - 1));  // cannot fail: a slot was freed
            break;
        case TOp::BottomToTop:
            if (n > 0) s.PushTop(s.RemoveAt(0));
            break;
        case TOp::Add: PUSH(&s, n > 1 ? s.Top() + s.Second() : s.Top()); break;
        case TOp::Subtract: PUSH(&s, n > 1 ? s.Top() - s.Second() : s.Top()); break;
        case TOp::Multiply:
            // Unsigned, so 65535 * 65535 wraps instead of overflowing int.
            PUSH(&s, n > 1 ? static_cast<int32_t>(static_cast<uint32_t>(s.Top()) * s.Second())
                           : s.Top());
            break;
        case TOp::Divide:
        case TOp::Remainder:
            if (n > 1) {
                const Cell divisor = s.Second();
                if (divisor == 0) return Stop(TStop::DivisionByZero);
                PUSH(&s, op == TOp::Divide ? s.Top() / divisor : s.Top() % divisor);
            } else {
                PUSH(&s, s.Top());
            }
            break;
        case TOp::Greater: PUSH(&s, n > 1 ? (s.Top() > s.Second() ? 1 : 0) : 1); break;
        case TOp::Equal:
            PUSH(&s, n > 1 ? (s.Top() == s.Second() ? 1 : 0) : (s.Top() == 0 ? 1 : 0));
            break;

        // Control flow. Partners were found once per buffer; a missing one is
        // an error only when a jump actually needs it.
        case TOp::WhileOpen:
        case TOp::UntilOpen:
            if ((s.Top() == 0) == (op == TOp::WhileOpen)) {
                const int64_t e = _code.Partner(_pos);
                if (e < 0) return Stop(TStop::MissingPartner, op == TOp::WhileOpen ? u']' : u')');
                _pos = e;
            }
            break;
        case TOp::WhileClose:
        case TOp::UntilClose:
            if ((s.Top() != 0) == (op == TOp::WhileClose)) {
                const int64_t q = _code.Partner(_pos);
                if (q < 0) return Stop(TStop::MissingPartner, op == TOp::WhileClose ? u'[' : u'(');
                // Land before the partner so it runs again; the raw flag comes
                // from the character there (none before position 0).
                _pos = q - 1;
                _m._rawNext = q > 0 && _bytes[q - 1] == '_' ? 1 : 0;
            }
            break;
        case TOp::SkipIfZero:
            if (s.Top() == 0) _m._skipNext = 1;
            break;
        case TOp::SkipIfNonZero:
            if (s.Top() != 0) _m._skipNext = 1;
            break;

        // Console, definitions and mode.
        case TOp::WriteNumber:
            _console.WriteDecimal(s.Top());
            CHECK_OUTPUT();
            break;
        case TOp::WriteCharacter:
            _console.WriteChar(s.Top());
            CHECK_OUTPUT();
            break;
        case TOp::ReadNumber:
        case TOp::ReadCharacter: {
            const bool read = _console.InputLine(TextView(), _m._line);
            CHECK_OUTPUT();
            if (!read) return Stop(_console.LineTooLong() ? TStop::OutOfMemory : TStop::InputEnded);
            PUSH(&s, op == TOp::ReadNumber ? ParseInt(_m._line) & 255 : FirstCode(_m._line));
            break;
        }
        case TOp::CountCells: PUSH(&s, static_cast<int32_t>(n)); break;
        case TOp::Define: {
            const int64_t e = _code.Partner(_pos);
            if (e < 0) return Stop(TStop::MissingPartner, u'}');
            const uint8_t name = _bytes[_pos + 1];
            const int64_t start = _pos + 2;
            _m.DefineMacro(name,
                           TCodeView{_code.root, _code.offset + start, e > start ? e - start : 0});
            _pos = e;
            // A body that redefines its own macro goes on in the new text.
            if (name == _macro) Reload();
            break;
        }
        case TOp::Quote: {
            const int64_t e = _code.Partner(_pos);
            if (e < 0) return Stop(TStop::MissingPartner, u'"');
            _console.WriteCodes(_bytes + _pos + 1, static_cast<size_t>(e - _pos - 1));
            _pos = e;
            CHECK_OUTPUT();
            break;
        }
        case TOp::SwitchStack:
            _m._mode ^= 1;
            SelectStacks();
            break;
        case TOp::CopyToOther: PUSH(_other, s.Top()); break;
    }
    return true;
}

#undef PUSH
#undef CHECK_OUTPUT

}  // namespace

TRunResult RunCode(TMachine& machine, TConsole& console, std::shared_ptr<const TCodeBuffer> program,
                   const TRunOptions& options) {
    if (!program->Sealed()) {
        auto sealed = std::make_shared<TCodeBuffer>(*program);
        sealed->Seal();
        program = std::move(sealed);
    }
    machine.Retain(program);
    if (options.tracer != nullptr) {
        return TRun<true>(machine, console, *program, options).RunCode();
    }
    return TRun<false>(machine, console, *program, options).RunCode();
}

int64_t FindMatch(const TCodeView& code, int64_t start, char16_t opening, char16_t closing,
                  int direction) {
    int64_t depth = 1;
    for (int64_t p = start + direction;; p += direction) {
        if (p >= code.length || p < 0) return -1;
        const char16_t c = code.At(p);
        if (c == opening && opening != closing) ++depth;
        if (c == closing) --depth;
        if (depth == 0) return p;
    }
}

void DumpCode(TConsole& console, const TCodeView& code) { console.PrintLine(code.ToText()); }

Text StopMessage(const TRunResult& result) {
    switch (result.stop) {
        case TStop::End: return Text();
        case TStop::MissingPartner:
            return u"ERROR: could not find matching " + Text(1, result.sought);
        case TStop::DivisionByZero: return u"ERROR: division by zero";
        case TStop::NestingTooDeep: return u"ERROR: macro nesting too deep";
        case TStop::OutOfMemory: return u"ERROR: out of memory";
        case TStop::StepLimit: return u"ERROR: step limit reached";
        case TStop::InputEnded: return u"Error reading from stream";
        case TStop::OutputFailed: return u"Error writing to stream";
    }
    return Text();
}

}  // namespace duostack
