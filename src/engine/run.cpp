/*
 * Executes a program one instruction at a time on a machine, in slices the caller can resume.
 * Resume turns a relative budget into an absolute step count, chooses between the compiled loops
 * and the reference loop, and keeps the status that comes back. In the reference loop TakeStep
 * counts a step and ExecuteStep performs it. Invoke and Return swap the running code between the
 * program and macro bodies, with the frames holding the way back. A jump or call leaves the
 * position one before the next instruction, because TakeStep adds one after a step that succeeds.
 */
#include "engine/run.h"

#include <cmath>
#include <limits>
#include <new>

#include "engine/compiled.h"
#include "engine/native.h"

namespace duostack {

namespace {

// Counting one back jump in 2^k keeps a loop's count within its slot's bits.
uint32_t NativeSampleShift(uint32_t after) {
    // Finds the smallest shift that brings the count down to the maximum, 0 when it already fits.
    // With a maximum of 255, 1000 would need 2, since 1000 >> 1 is 500 and 1000 >> 2 is 250.
    uint32_t k = 0;
    while ((after >> k) > kNativeCountMax) ++k;
    return k;
}

}  // namespace

// A step limit of 0 becomes the largest count, so the loop needs no separate test for "no limit".
// The back-jump threshold and the sample mask come from the same shift and must stay in step: a
// shift of 2 divides the threshold by 4 and gives the mask 3, which matches one count in 4.
TRun::TRun(TMachine& machine, TConsole& console, std::shared_ptr<const TCodeBuffer> program,
           const TRunOptions& options)
    : _m(machine),
      _console(console),
      _program(std::move(program)),
      _maxSteps(options.maxSteps == 0 ? std::numeric_limits<uint64_t>::max() : options.maxSteps),
      _maxDepth(options.maxDepth),
      _tracer(options.tracer),
      _compiledAllowed(options.compiled),
      _coldFrom(options.coldFrom),
      _nativeAfter(options.nativeAfter >> NativeSampleShift(options.nativeAfter)),
      _nativeSample((1u << NativeSampleShift(options.nativeAfter)) - 1) {
    if (options.compiled && options.native) _native = TNativeTier::Create();
    // The caller's buffer is shared and const, so an unsealed one is copied and the copy sealed.
    // Jumps need the partners that sealing finds.
    if (!_program->Sealed()) {
        auto sealed = std::make_shared<TCodeBuffer>(*_program);
        sealed->Seal();
        _program = std::move(sealed);
    }
    // Retained only after the possible replacement above: macros will point into the buffer that
    // really runs, not into the one passed in.
    _m.Retain(_program);
    Enter(TCodeView{_program.get(), 0, _program->Length()}, kMainProgram);
}

// Returns what GrowFrames took, which is counted by the size of the store and not by the current
// depth.
TRun::~TRun() { _m.Budget().Give(_frames.size() * sizeof(TFrame)); }

int64_t TRun::ProgramPosition() const {
    // A macro body defined by this program is a view of the same buffer, so its offset leads back
    // to a program position: offset 10 and position 3 give 13.
    return _code.root == _program.get() ? _code.offset + _pos : -1;
}

bool TRun::SetBreakpoint(int64_t position, bool on) {
    if (position < 0 || position >= _program->Length()) return false;
    // The flags take no memory until a breakpoint is first asked for. BreakHere indexes them only
    // while the count is not zero, so an empty vector is never read.
    if (_breakpoints.empty()) _breakpoints.resize(static_cast<size_t>(_program->Length()));
    const size_t at = static_cast<size_t>(position);
    // Counts only a real change of the flag, so setting the same breakpoint twice still needs one
    // clearing to bring the count back to 0.
    if (_breakpoints[at] != on) _breakpointCount += on ? 1 : -1;
    _breakpoints[at] = on;
    return true;
}

void TRun::ClearBreakpoints() {
    _breakpoints.clear();
    _breakpointCount = 0;
}

void TRun::BreakOnDefine(uint8_t name, bool on) {
    if (_watchDefine[name] != on) _watchCount += on ? 1 : -1;
    _watchDefine[name] = on;
}

void TRun::PauseAtDepth(uint64_t depth) {
    _pauseDepth = depth;
    // BreakHere waits for a count above this one. Without it, a pause at the current depth would
    // hold before anything had run.
    _pauseFrom = _steps;
}

bool TRun::Checked() const {
    // Resume asks this once at its start, and the answer selects the loop for the whole slice.
    return _tracer != nullptr || _breakpointCount != 0 || _watchCount != 0 ||
           _pauseDepth != kNoBudget;
}

TRunStatus TRun::Resume(uint64_t budget) {
    if (_status == TRunStatus::Ended || _status == TRunStatus::Stopped) return _status;
    _break = TBreak::None;
    // Saturates instead of wrapping: after 10 steps, adding an unlimited budget would give 9, and
    // the slice would end at once as spent.
    const uint64_t limit = budget > kNoBudget - _steps ? kNoBudget : _steps + budget;
    TRunStatus status;
    if (Checked()) {
        status = RunReference<true>(limit);
    } else if (_compiledAllowed) {
        // Decided by the length of the whole program, so a short macro body in a long program also
        // runs cold first.
        const bool cold = _program->Length() >= _coldFrom;
        if (_native != nullptr) {
            status = cold ? RunCompiled<true, true>(limit) : RunCompiled<true, false>(limit);
        } else {
            status = cold ? RunCompiled<false, true>(limit) : RunCompiled<false, false>(limit);
        }
    } else {
        status = RunReference<false>(limit);
    }
    _result.steps = _steps;
    return _status = status;
}

// Pauses before the instruction at the loop's position when a breakpoint or
// a pause condition holds; never twice at the same step, so resuming from a
// breakpoint runs the instruction it stopped before.
bool TRun::BreakHere() {
    // The count has not moved since the last pause, so the instruction paused at is still due and
    // must run now. That also holds if it was an input command that had to wait, as waiting takes
    // its step back.
    if (_pausedAt == _steps) {
        _defined = false;
        return false;
    }
    TBreak reason = TBreak::None;
    // Only the first reason that holds is reported: a definition, then a position, then a depth.
    if (_defined) {
        reason = TBreak::Define;
    } else if (_breakpointCount != 0 && _code.root == _program.get() &&
               _breakpoints[static_cast<size_t>(_code.offset + _pos)]) {
        reason = TBreak::Position;
    } else if (_depth <= _pauseDepth && _pauseDepth != kNoBudget && _steps > _pauseFrom) {
        reason = TBreak::Depth;
    }
    // The flag speaks of the step just taken, so it must not survive into a later check.
    _defined = false;
    if (reason == TBreak::None) return false;
    _break = reason;
    _pausedAt = _steps;
    // A depth pause fires once. If a breakpoint came first, the request stays in force for a later
    // step.
    if (reason == TBreak::Depth) _pauseDepth = kNoBudget;
    return true;
}

// The step-at-a-time loop: the definition of behaviour. The checked
// instance also serves the tracer, breakpoints and pause conditions.
template <bool kChecked>
TRunStatus TRun::RunReference(uint64_t limit) {
    for (;;) {
        // The end is tested before a pending skip. A skip left over at the end of a macro body is
        // therefore carried to the caller, where it passes over the instruction after the
        // invocation.
        if (_pos >= _code.length) {
            if (_depth == 0) {
                _result.stop = TStop::End;
                return TRunStatus::Ended;
            }
            Return();
        } else if (_m.SkipNext()) {
            // A skipped instruction does nothing, not even to the raw flag.
            _m.SetSkipNext(false);
        } else {
            if constexpr (kChecked) {
                if (BreakHere()) return TRunStatus::Breakpoint;
            }
            // Tested before the budget, so when both run out at the same count the run stops for
            // good instead of pausing.
            if (_steps >= _maxSteps) {
                Stop(TStop::StepLimit);
                return TRunStatus::Stopped;
            }
            // Comes after the end test and the skips: a program of five steps given a budget of 5
            // reports that it ended, not that its budget was spent.
            if (_steps >= limit) return TRunStatus::BudgetSpent;
            if constexpr (kChecked) {
                // The operation is worked out here, while the raw flag still stands, since
                // ExecuteStep clears it. A command that waits for input is reported again, under
                // the same number, when it is retried.
                if (_tracer != nullptr) {
                    const uint8_t c = _bytes[_pos];
                    _tracer->OnStep(TStepInfo{_steps + 1, _depth, _macro, _pos, c,
                                              _m.Dispatch(_m.RawNext(), c), _m});
                }
            }
            switch (TakeStep()) {
                // TakeStep has already moved the position, so this must bypass the increment
                // below. Only a return, which lands on the invoking character, and a skip still
                // need it.
                case TStepEnd::Next: continue;
                case TStepEnd::Stop: return TRunStatus::Stopped;
                case TStepEnd::Wait: return TRunStatus::WaitingForInput;
            }
        }
        ++_pos;
    }
}

TRun::TStepEnd TRun::TakeStep() {
    ++_steps;
    const TStepEnd end = ExecuteStep();
    // After a stop or a wait the position stays put, so a waiting command is found again on
    // resuming. A step that stops the run remains counted.
    if (end == TStepEnd::Next) ++_pos;
    // Waiting, the instruction has not run: it is counted when it does.
    if (end == TStepEnd::Wait) --_steps;
    return end;
}

// The template's body is visible only here, so both instances are made here for callers in other
// source files.
template TRunStatus TRun::RunReference<true>(uint64_t);
template TRunStatus TRun::RunReference<false>(uint64_t);

bool TRun::GrowFrames() {
    // Grows 64, 128, 256 and so on, and charges the budget only for the added frames.
    const size_t capacity = _frames.empty() ? 64 : _frames.size() * 2;
    const size_t added = (capacity - _frames.size()) * sizeof(TFrame);
    if (!_m.Budget().Take(added)) return false;
    try {
        _frames.resize(capacity);
    } catch (const std::bad_alloc&) {
        // Keeps the charge equal to the store's size, which the destructor relies on when it gives
        // the memory back.
        _m.Budget().Give(added);
        return false;
    }
    return true;
}

bool TRun::Invoke(uint8_t c) {
    if (_depth >= _maxDepth) {
        Stop(TStop::NestingTooDeep);
        return false;
    }
    if (_depth == _frames.size() && !GrowFrames()) {
        Stop(TStop::OutOfMemory);
        return false;
    }
    // The frame names the calling macro but does not keep its text. Return looks the text up
    // again, so a caller redefined in the meantime goes on in its new body at the saved position.
    _frames[_depth++] = TFrame{_pos, _macro, c};
    Enter(MacroCode(_m, c), c);
    _pos = -1;  // the loop's increment starts the body at 0
    return true;
}

TRun::TStepEnd TRun::Push(TCellStack& stack, int32_t value) {
    return stack.PushTop(value) ? TStepEnd::Next : Stop(TStop::OutOfMemory);
}

TRun::TStepEnd TRun::Written() {
    return _console.WriteFailed() ? Stop(TStop::OutputFailed) : TStepEnd::Next;
}

TRun::TStepEnd TRun::Stop(TStop stop, char16_t sought) {
    // Records the place from the current state, so a command that fails to find a partner must
    // call this before it moves the position.
    _result.stop = stop;
    _result.sought = sought;
    _result.where = _code;
    _result.position = _pos;
    _result.macro = _macro;
    return TStepEnd::Stop;
}

// Command bodies. Each either falls out of the switch (the step is done) or
// returns how the step ended instead.
TRun::TStepEnd TRun::ExecuteStep() {
    const uint8_t c = _bytes[_pos];
    // Kept because the flag is cleared below, and an input command that has to wait must put it
    // back to be read the same way next time.
    const bool raw = _m.RawNext();
    const TOp op = _m.Dispatch(raw, c);
    // Every instruction but "_" clears the raw flag; a backward jump and the
    // end of a macro set it from the character they land on.
    _m.SetRawNext(false);
    TCellStack& s = _m.Active();
    // The count before the command acts: CountCells on three cells pushes 3, not 4.
    const int64_t n = s.Count();

    switch (op) {
        case TOp::Nop:
        case TOp::EndDefine: break;
        case TOp::Raw: _m.SetRawNext(true); break;
        case TOp::Invoke:
            // Invoke has already recorded the reason for the stop.
            if (!Invoke(c)) return TStepEnd::Stop;
            break;

        // Stack and arithmetic. A cell that is not there reads as 0, and a
        // command that would remove or change it leaves the stack alone.
        case TOp::PushZero: return Push(s, 0);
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
            if (n > 0) {
                const int32_t top = s.RemoveAt(n - 1);
                s.PushBottom(top);  // cannot fail: a cell was freed
            }
            break;
        case TOp::BottomToTop:
            if (n > 0) {
                const int32_t bottom = s.RemoveAt(0);
                s.PushTop(bottom);  // cannot fail: a cell was freed
            }
            break;
        // The operands stay and the result goes on top: 3 with 5 above it becomes 3, 5, 8.
        // Subtract takes the second from the top, here 2. A lone cell is simply copied, and an
        // empty stack gets a 0.
        case TOp::Add: return Push(s, n > 1 ? s.Top() + s.Second() : s.Top());
        case TOp::Subtract: return Push(s, n > 1 ? s.Top() - s.Second() : s.Top());
        case TOp::Multiply:
            // Unsigned, so 65535 * 65535 wraps instead of overflowing int.
            return Push(s, n > 1 ? static_cast<int32_t>(static_cast<uint32_t>(s.Top()) * s.Second())
                                 : s.Top());
        case TOp::Divide:
        case TOp::Remainder:
            if (n > 1) {
                const Cell divisor = s.Second();
                // Checked only when a second cell exists; with fewer cells the top is copied and
                // nothing is divided. With 17 on top of 3, the results are 5 and 2.
                if (divisor == 0) return Stop(TStop::DivisionByZero);
                return Push(s, op == TOp::Divide ? s.Top() / divisor : s.Top() % divisor);
            }
            return Push(s, s.Top());
        // With fewer than two cells the answer is 1 whatever the top holds, while Equal then
        // compares the top with 0.
        case TOp::Greater: return Push(s, n > 1 ? (s.Top() > s.Second() ? 1 : 0) : 1);
        case TOp::Equal:
            return Push(s, n > 1 ? (s.Top() == s.Second() ? 1 : 0) : (s.Top() == 0 ? 1 : 0));

        // Control flow. Partners were found once per buffer; a missing one is
        // an error only when a jump actually needs it.
        case TOp::WhileOpen:
        case TOp::UntilOpen:
            // One test serves both kinds: "[" jumps on a zero top, "(" on any other. With 7 on top
            // at "(", both sides are false, so it jumps.
            if ((s.Top() == 0) == (op == TOp::WhileOpen)) {
                const int64_t e = _code.Partner(_pos);
                if (e < 0) return Stop(TStop::MissingPartner, op == TOp::WhileOpen ? u']' : u')');
                // Lands on the closing character, and the step's increment then passes it, so the
                // closing test does not run.
                _pos = e;
            }
            break;
        case TOp::WhileClose:
        case TOp::UntilClose:
            if ((s.Top() != 0) == (op == TOp::WhileClose)) {
                // The mirror of the opening test: "]" goes back while the top is not zero, ")"
                // while it is. The opening character then runs as a step of its own and tests
                // again.
                const int64_t q = _code.Partner(_pos);
                if (q < 0) return Stop(TStop::MissingPartner, op == TOp::WhileClose ? u'[' : u'(');
                // Land before the partner so it runs again; the raw flag comes
                // from the character there (none before position 0).
                _pos = q - 1;
                _m.SetRawNext(q > 0 && _bytes[q - 1] == '_');
            }
            break;
        case TOp::SkipIfZero:
            // Only leaves a mark: the loop consumes it before the next instruction, without
            // counting a step.
            if (s.Top() == 0) _m.SetSkipNext(true);
            break;
        case TOp::SkipIfNonZero:
            if (s.Top() != 0) _m.SetSkipNext(true);
            break;

        // Console, definitions and mode.
        case TOp::WriteNumber:
            _console.WriteDecimal(s.Top());
            return Written();
        case TOp::WriteCharacter:
            _console.WriteChar(s.Top());
            return Written();
        case TOp::ReadNumber:
        case TOp::ReadCharacter: {
            Text& line = _m.LineBuffer();
            const TLineStatus read = _console.TryInputLine(TextView(), line);
            // A failed write takes precedence over whatever the read came back with.
            if (_console.WriteFailed()) return Stop(TStop::OutputFailed);
            switch (read) {
                case TLineStatus::Line: break;
                case TLineStatus::Ended: return Stop(TStop::InputEnded);
                case TLineStatus::TooLong: return Stop(TStop::OutOfMemory);
                case TLineStatus::Pending:
                    // Not run yet: the step is taken again once a line is there.
                    _m.SetRawNext(raw);
                    return TStepEnd::Wait;
            }
            // A number keeps its low eight bits: 300 becomes 44 and -1 becomes 255.
            return Push(s, op == TOp::ReadNumber ? ParseInt(line) & 255 : FirstCode(line));
        }
        case TOp::CountCells: return Push(s, static_cast<int32_t>(n));
        case TOp::Define: {
            const int64_t e = _code.Partner(_pos);
            if (e < 0) return Stop(TStop::MissingPartner, u'}');
            // The name follows the brace and the body follows the name. For "{a++}" at 0 the
            // partner is 4 and the body starts at 2 with length 2. In "{}" the name is the closing
            // brace itself, and the start lies past the partner, so the length is set to 0.
            const uint8_t name = _bytes[_pos + 1];
            const int64_t start = _pos + 2;
            _m.DefineMacro(name,
                           TCodeView{_code.root, _code.offset + start, e > start ? e - start : 0});
            // Set before the reload below, which keeps the position. If the new body is too short
            // to reach it, the loop returns to the caller.
            _pos = e;
            if (_watchDefine[name]) _defined = true;
            // A body that redefines its own macro goes on in the new text.
            if (name == _macro) Reload();
            break;
        }
        case TOp::Quote: {
            const int64_t e = _code.Partner(_pos);
            if (e < 0) return Stop(TStop::MissingPartner, u'"');
            _console.WriteCodes(_bytes + _pos + 1, static_cast<size_t>(e - _pos - 1));
            // Moves onto the closing quote so that the increment passes it; run as an instruction,
            // it would open another quote.
            _pos = e;
            return Written();
        }
        case TOp::SwitchStack: _m.SwitchMode(); break;
        // The active stack is left as it was; if it is empty, the other one receives a 0.
        case TOp::CopyToOther: return Push(_m.Other(), s.Top());
    }
    return TStepEnd::Next;
}

TRunResult RunCode(TMachine& machine, TConsole& console, std::shared_ptr<const TCodeBuffer> program,
                   const TRunOptions& options) {
    // The run lasts only for this call, but the stacks and macros belong to the machine and remain
    // there afterwards.
    TRun run(machine, console, std::move(program), options);
    run.Resume();
    return run.Result();
}

void DumpCode(TConsole& console, const TCodeView& code) { console.PrintLine(code.ToText()); }

Text StopMessage(const TRunResult& result) {
    // Has no default case, so a compiler can warn when a new stop lacks a message; the return
    // below covers values outside the list.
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
