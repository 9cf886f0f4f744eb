/*
 * Runs a program on a machine one slice at a time and reports every pause or stop as a value.
 * Resume turns a step budget into an absolute limit and picks the compiled loop or one of two
 * instances of the step-at-a-time loop, which fetches through TakeStep and executes through
 * ExecuteStep. Code is a view into a shared buffer, so entering a macro pushes a frame and swaps
 * the view, and leaving it looks the caller's text up again. Frames are charged to the machine's
 * memory budget, and Save and Restore copy the whole state between slices.
 */
#include "engine/run.h"

#include <algorithm>
#include <limits>
#include <new>

namespace duostack {

TRun::TRun(TMachine& machine, TConsole& console, std::shared_ptr<const TCodeBuffer> program,
           const TRunOptions& options)
    : _m(machine),
      _console(console),
      _program(std::move(program)),
      _options(options),
      _maxSteps(options.maxSteps == 0 ? std::numeric_limits<uint64_t>::max() : options.maxSteps) {
    // The program is held as const, so an unsealed buffer is copied and the copy sealed; the
    // caller's buffer stays as it was.
    if (!_program->Sealed()) {
        auto sealed = std::make_shared<TCodeBuffer>(*_program);
        sealed->Seal();
        _program = std::move(sealed);
    }
    _m.Retain(_program);
    Enter(TCodeView{_program.get(), 0, _program->Length()}, kMainProgram);
}

// Gives back what GrowFrames took over time: the charge follows the vector's size, not the live
// depth, so 64 frames and then 64 more are returned as 128.
TRun::~TRun() { _m.Budget().Give(_frames.size() * sizeof(TFrame)); }

int64_t TRun::ProgramPosition() const {
    // A macro body from the program that starts at offset 10 and stands at 3 gives 13.
    return _code.root == _program.get() ? _code.offset + _pos : -1;
}

bool TRun::SetBreakpoint(int64_t position, bool on, TBreakCondition condition) {
    if (position < 0 || position >= _program->Length()) return false;
    std::vector<bool>& breakpoints = _debug.breakpoints;
    // The table gets its full size with the first breakpoint; until then it is empty and must not
    // be indexed, which is why readers look at breakpointCount first.
    if (breakpoints.empty()) breakpoints.resize(static_cast<size_t>(_program->Length()));
    const size_t at = static_cast<size_t>(position);
    // Counts only real changes: setting the same position twice leaves the count at 1, so one
    // clear brings it back to 0.
    if (breakpoints[at] != on) _debug.breakpointCount += on ? 1 : -1;
    breakpoints[at] = on;
    // Only real conditions are stored. Setting a breakpoint again with Always drops the condition
    // it had before.
    if (on && condition.kind != TBreakCondition::TKind::Always) {
        _debug.conditions[position] = condition;
    } else {
        _debug.conditions.erase(position);
    }
    ++_debug.breakpointVersion;
    return true;
}

void TRun::ClearBreakpoints() {
    _debug.breakpoints.clear();
    _debug.breakpointCount = 0;
    _debug.conditions.clear();
    ++_debug.breakpointVersion;
}

// The count lets Checked decide without scanning 256 flags, so it must move only when the flag
// does.
void TRun::BreakOnDefine(uint8_t name, bool on) {
    if (_debug.watchDefine[name] != on) _debug.watchCount += on ? 1 : -1;
    _debug.watchDefine[name] = on;
}

void TRun::PauseAtDepth(uint64_t depth) {
    _debug.pauseDepth = depth;
    // BreakHere asks for more steps than this. Asked for at depth 2 before an invocation at step
    // 100, step 101 enters depth 3, and the pause comes once the body has returned to depth 2.
    _debug.pauseFrom = _steps;
}

// Decides the loop for a whole slice, so a setting changed between slices takes effect at the next
// Resume. Breakpoints alone force the checked loop only when the compiled one is turned off.
bool TRun::Checked() const {
    return _options.tracer != nullptr || _debug.watchCount != 0 ||
           _debug.pauseDepth != kNoBudget || _debug.pauseBeforeSkips ||
           (_debug.breakpointCount != 0 && !_options.compiled);
}

TRunStatus TRun::Resume(uint64_t budget) {
    if (_status == TRunStatus::Ended || _status == TRunStatus::Stopped) return _status;
    _break = TBreak::None;
    // The sum is capped instead of wrapping: with 5 steps taken, an unlimited budget would
    // otherwise give a limit of 4 and end the slice at once.
    const uint64_t limit = budget > kNoBudget - _steps ? kNoBudget : _steps + budget;
    TRunStatus status;
    if (Checked()) {
        status = RunReference<true>(limit);
    } else if (_options.compiled) {
        status = RunFast(limit);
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
    TDebug& d = _debug;
    // A pause takes no step, so an equal count means this instruction was already announced. That
    // also covers an input command that paused here and then waited for a line, since waiting
    // takes its step back.
    if (d.pausedAt == _steps) {
        d.defined = false;
        return false;
    }
    TBreak reason = TBreak::None;
    // The first reason that holds wins: definition, then position, then depth. The position test
    // needs its count check first, because the table may be empty.
    if (d.defined) {
        reason = TBreak::Define;
    } else if (d.breakpointCount != 0 && _code.root == _program.get() &&
               d.breakpoints[static_cast<size_t>(_code.offset + _pos)] &&
               ConditionHolds(_code.offset + _pos)) {
        reason = TBreak::Position;
    } else if (_depth <= d.pauseDepth && d.pauseDepth != kNoBudget && _steps > d.pauseFrom) {
        reason = TBreak::Depth;
    }
    d.defined = false;
    if (reason == TBreak::None) return false;
    _break = reason;
    d.pausedAt = _steps;
    // A depth pause is spent once reached, while breakpoints and watched names stay. A pause for
    // another reason leaves the depth request standing.
    if (reason == TBreak::Depth) d.pauseDepth = kNoBudget;
    return true;
}

bool TRun::ConditionHolds(int64_t position) const {
    const auto found = _debug.conditions.find(position);
    // No entry means an unconditional breakpoint, since SetBreakpoint stores none for Always.
    if (found == _debug.conditions.end()) return true;
    const TBreakCondition& c = found->second;
    switch (c.kind) {
        case TBreakCondition::TKind::Always: return true;
        case TBreakCondition::TKind::TopEquals: return _m.Active().Top() == c.value;
        // The count is of steps already taken: with a value of 10 this first holds after ten
        // steps, before the eleventh.
        case TBreakCondition::TKind::StepsAtLeast: return _steps >= c.value;
    }
    return true;
}

// The step-at-a-time loop: the definition of behaviour. The checked
// instance also serves the tracer, breakpoints and pause conditions.
template <bool kChecked>
TRunStatus TRun::RunReference(uint64_t limit) {
    for (;;) {
        // The end of the code is handled before any limit is looked at, so a program of exactly 3
        // steps ends normally under a budget or step limit of 3.
        if (_pos >= _code.length) {
            if (_depth == 0) {
                _result.stop = TStop::End;
                return TRunStatus::Ended;
            }
            // Leaves the position on the invoking character; the increment at the bottom moves
            // past it. Returning counts no step, and a caller that is also at its end returns in
            // the next round.
            Return();
        } else if (_m.SkipNext()) {
            if constexpr (kChecked) {
                if (_debug.pauseBeforeSkips && _steps >= limit) return TRunStatus::BudgetSpent;
            }
            // A skipped instruction does nothing, not even to the raw flag.
            _m.SetSkipNext(false);
            if constexpr (kChecked) {
                if (_options.tracer != nullptr) {
                    const uint8_t c = _bytes[_pos];
                    _options.tracer->OnSkip(TStepInfo{_steps, _depth, _macro, _pos, c,
                                                      _m.Dispatch(_m.RawNext(), c), _m});
                }
            }
        } else {
            if constexpr (kChecked) {
                if (BreakHere()) return TRunStatus::Breakpoint;
            }
            // Tested before the budget, so when both run out at the same step the run stops with
            // an error instead of pausing.
            if (_steps >= _maxSteps) {
                Stop(TStop::StepLimit);
                return TRunStatus::Stopped;
            }
            if (_steps >= limit) return TRunStatus::BudgetSpent;
            if constexpr (kChecked) {
                if (_options.tracer != nullptr) {
                    const uint8_t c = _bytes[_pos];
                    // TakeStep has not counted this step yet, hence the one added.
                    _options.tracer->OnStep(TStepInfo{_steps + 1, _depth, _macro, _pos, c,
                                                      _m.Dispatch(_m.RawNext(), c), _m});
                }
            }
            // TakeStep has already moved past the instruction, so Next must bypass the increment
            // below, which serves returns and skips.
            switch (TakeStep()) {
                case TStepEnd::Next: continue;
                case TStepEnd::Stop: return TRunStatus::Stopped;
                case TStepEnd::Wait: return TRunStatus::WaitingForInput;
            }
        }
        ++_pos;
    }
}

// Counts before executing, so that a definition records its own step number. A stop keeps the
// count and leaves the position unadvanced.
TRun::TStepEnd TRun::TakeStep() {
    ++_steps;
    const TStepEnd end = ExecuteStep();
    if (end == TStepEnd::Next) ++_pos;
    // Waiting, the instruction has not run: it is counted when it does.
    if (end == TStepEnd::Wait) --_steps;
    return end;
}

template TRunStatus TRun::RunReference<true>(uint64_t);
template TRunStatus TRun::RunReference<false>(uint64_t);

// Doubles the room, from 0 to 64 to 128, and charges only the added frames. The budget is asked
// first and repaid if the allocation fails, so the charge keeps matching the vector's size.
bool TRun::GrowFrames() {
    const size_t capacity = _frames.empty() ? 64 : _frames.size() * 2;
    const size_t added = (capacity - _frames.size()) * sizeof(TFrame);
    if (!_m.Budget().Take(added)) return false;
    try {
        _frames.resize(capacity);
    } catch (const std::bad_alloc&) {
        _m.Budget().Give(added);
        return false;
    }
    return true;
}

bool TRun::Invoke(uint8_t c) {
    if (_depth >= _options.maxDepth) {
        Stop(TStop::NestingTooDeep);
        return false;
    }
    // The vector's size is room and _depth is the live count, so growth is due only when the two
    // meet.
    if (_depth == _frames.size() && !GrowFrames()) {
        Stop(TStop::OutOfMemory);
        return false;
    }
    // Must come before Enter, which overwrites _macro. The frame holds the caller's macro
    // character and not its text, so a caller redefined meanwhile continues at the saved position
    // in its new body.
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

// Records the code and position as they are now, so a jump without a partner must stop before it
// moves _pos. The step count is filled in later by Resume.
TRun::TStepEnd TRun::Stop(TStop stop, char16_t sought) {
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
    // Kept in a local because the flag is cleared below, and an input command that has to wait
    // must put it back to be dispatched the same way again.
    const bool raw = _m.RawNext();
    const TOp op = _m.Dispatch(raw, c);
    // Every instruction but "_" clears the raw flag; a backward jump and the
    // end of a macro set it from the character they land on.
    _m.SetRawNext(false);
    TCellStack& s = _m.Active();
    const int64_t n = s.Count();
    // Short of the cells its usual rule reads, a command runs by its rule
    // for fewer; the cases below have their cells, or read a missing top
    // as 0 (Top() gives it).
    const TShape& shape = kShapes[static_cast<uint8_t>(op)];
    if (n < shape.need) [[unlikely]] {
        switch (shape.shortRule) {
            case TShort::Never:
            case TShort::Zero: break;
            case TShort::Keep: return TStepEnd::Next;
            case TShort::Alone: return Push(s, AloneValue(AsPair(op), s.Top()));
        }
    }

    switch (op) {
        // A definition jumps over its own closing character, so one met here as an instruction
        // does nothing.
        case TOp::Nop:
        case TOp::EndDefine: break;
        case TOp::Raw: _m.SetRawNext(true); break;
        case TOp::Invoke:
            if (!Invoke(c)) return TStepEnd::Stop;
            break;

        // Stack and arithmetic.
        case TOp::PushZero: return Push(s, 0);
        case TOp::Drop: s.RemoveAt(n - 1); break;
        case TOp::DropSecond: s.RemoveAt(n - 2); break;
        case TOp::Swap: {
            const Cell top = s.At(n - 1);
            s.Set(n - 1, s.At(n - 2));
            s.Set(n - 2, top);
            break;
        }
        case TOp::TopToBottom: {
            const int32_t top = s.RemoveAt(n - 1);
            s.PushBottom(top);  // cannot fail: a cell was freed
            break;
        }
        case TOp::BottomToTop:
            // Exchanging cells 0 and 1 equals moving the bottom up just when there are two cells:
            // 5 7 becomes 7 5 without removing or inserting.
            switch (BottomToTopOn(n)) {
                case TBottomToTop::Stays: break;
                case TBottomToTop::Swaps: {
                    const Cell bottom = s.At(0);
                    s.Set(0, s.At(1));
                    s.Set(1, bottom);
                    break;
                }
                case TBottomToTop::Moves: {
                    const int32_t bottom = s.RemoveAt(0);
                    s.PushTop(bottom);  // cannot fail: a cell was freed
                    break;
                }
            }
            break;
// Turns each entry of a command list into a case label, so that a whole family shares one body.
#define DUOSTACK_CASE(category, op, ...) case TOp::op:
        DUOSTACK_TOP_COMMANDS(DUOSTACK_CASE)
            s.Set(n - 1, TopValue(AsTop(op), s.At(n - 1)));
            break;
        DUOSTACK_PAIR_COMMANDS(DUOSTACK_CASE) {
#undef DUOSTACK_CASE
            const TPairOp pair = AsPair(op);
            // Checked before anything is pushed, so the stack is unchanged at the stop. The
            // operands are not removed: cells a, b become a, b, result.
            if (DividesBySecond(pair) && s.Second() == 0) return Stop(TStop::DivisionByZero);
            return Push(s, PairValue(pair, s.Top(), s.Second()));
        }

        // Control flow. Partners were found once per buffer; a missing one is
        // an error only when a jump actually needs it.
        case TOp::WhileOpen:
        case TOp::UntilOpen:
            // One test for both loops: the while form jumps on a top of 0, the until form on any
            // other top. The jump lands on the closing character, and TakeStep's increment passes
            // it without running it.
            if ((s.Top() == 0) == (op == TOp::WhileOpen)) {
                const int64_t e = _code.Partner(_pos);
                if (e < 0) {
                    return Stop(TStop::MissingPartner, op == TOp::WhileOpen
                                                           ? char16_t{kWhileCloseCharacter}
                                                           : char16_t{kUntilCloseCharacter});
                }
                _pos = e;
            }
            break;
        case TOp::WhileClose:
        case TOp::UntilClose:
            // The mirror of the opening test: while repeats on a nonzero top, until on 0. With the
            // partner at 5 the position becomes 4, and the increment then brings it to 5.
            if ((s.Top() != 0) == (op == TOp::WhileClose)) {
                const int64_t q = _code.Partner(_pos);
                if (q < 0) {
                    return Stop(TStop::MissingPartner, op == TOp::WhileClose
                                                           ? char16_t{kWhileOpenCharacter}
                                                           : char16_t{kUntilOpenCharacter});
                }
                // Land before the partner so it runs again; the raw flag comes
                // from the character there (none before position 0).
                _pos = q - 1;
                _m.SetRawNext(q > 0 && _bytes[q - 1] == kRawCharacter);
            }
            break;
        // The flag lives in the machine, so when this is the last instruction of a macro body, the
        // skip falls on the caller's next instruction.
        case TOp::SkipIfZero:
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
            // Looked at before the read's own outcome, so a failed output is reported even if a
            // line arrived.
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
            // A number keeps only its low eight bits: 300 is pushed as 44.
            return Push(s, op == TOp::ReadNumber ? ParseInt(line) & 255 : FirstCode(line));
        }
        // The count was taken before the push, so three cells push a 3 and become four.
        case TOp::CountCells: return Push(s, static_cast<int32_t>(n));
        case TOp::Define: {
            const int64_t e = _code.Partner(_pos);
            if (e < 0) return Stop(TStop::MissingPartner, char16_t{kEndDefineCharacter});
            // The name follows the opening character and the body follows the name: opened at 10
            // and closed at 15, the name is at 11 and the body is 12 to 14.
            Define(_bytes[_pos + 1], _pos + 2, e);
            break;
        }
        case TOp::Quote: {
            const int64_t e = _code.Partner(_pos);
            if (e < 0) return Stop(TStop::MissingPartner, char16_t{kQuoteCharacter});
            // Only the codes between the quotes are written: from 4 to 9 that is 5 to 8, four
            // codes, and none when the quotes are adjacent.
            _console.WriteCodes(_bytes + _pos + 1, static_cast<size_t>(e - _pos - 1));
            _pos = e;
            return Written();
        }
        case TOp::SwitchStack: _m.SwitchMode(); break;
        case TOp::CopyToOther: return Push(_m.Other(), s.Top());
    }
    return TStepEnd::Next;
}

void TRun::Define(uint8_t name, int64_t start, int64_t end) {
    // The body is a stretch of the root buffer, not a copy, so positions in the running code are
    // shifted by its offset: 12 in code at offset 100 becomes 112. An end at or before the start
    // makes an empty body.
    _m.DefineMacro(name,
                   TCodeView{_code.root, _code.offset + start, end > start ? end - start : 0});
    _pos = end;
    _lastDefinition = {name, _steps};
    if (_debug.watchDefine[name]) _debug.defined = true;
    // A body that redefines its own macro goes on in the new text.
    if (name == _macro) Reload();
}

size_t TRun::TSnapshot::Bytes() const {
    return sizeof(TSnapshot) + (stacks[0].cells.size() + stacks[1].cells.size()) * sizeof(Cell) +
           frames.size() * sizeof(TFrame);
}

TRun::TSnapshot TRun::Save() const {
    TSnapshot s;
    s.stacks[0] = _m.Stack0().Copy();
    s.stacks[1] = _m.Stack1().Copy();
    for (int c = 0; c < 256; ++c) s.macros[c] = _m.Macros().Entry(static_cast<uint8_t>(c));
    s.mode = _m.Mode();
    s.skip = _m.SkipNext();
    s.raw = _m.RawNext();
    s.code = _code;
    s.position = _pos;
    s.macro = _macro;
    s.steps = _steps;
    s.frames.assign(_frames.begin(), _frames.begin() + static_cast<std::ptrdiff_t>(_depth));
    // The room is saved apart from the live frames, so that Restore can bring the budget's charge
    // back to the same amount.
    s.frameCapacity = _frames.size();
    s.status = _status;
    s.result = _result;
    s.lastDefinition = _lastDefinition;
    return s;
}

// Everything the budget can refuse comes first, stacks and then frames, each with its undo. The
// flags, macros and position change only after that.
bool TRun::Restore(const TSnapshot& s) {
    const TCellStack::TCopy stack0 = _m.Stack0().Copy();
    const TCellStack::TCopy stack1 = _m.Stack1().Copy();
    // Puts back what an earlier part took, if a later one is refused: the
    // blocks as they were fit the budget as they did.
    auto undo = [&](bool both) {
        if (both) _m.Stack1().Restore(stack1);
        _m.Stack0().Restore(stack0);
        return false;
    };
    if (!_m.Stack0().Restore(s.stacks[0])) return false;
    if (!_m.Stack1().Restore(s.stacks[1])) return undo(false);
    // Only the difference is charged or repaid: going from 128 frames to 64 gives back 64.
    if (s.frameCapacity != _frames.size()) {
        const size_t now = _frames.size() * sizeof(TFrame);
        const size_t then = s.frameCapacity * sizeof(TFrame);
        if (then > now && !_m.Budget().Take(then - now)) return undo(true);
        if (then < now) _m.Budget().Give(now - then);
        std::vector<TFrame>(s.frameCapacity).swap(_frames);
    }
    // Entries past the live ones may hold old frames; the depth set below keeps them out of use.
    std::copy(s.frames.begin(), s.frames.end(), _frames.begin());
    for (int c = 0; c < 256; ++c) _m.DefineMacro(static_cast<uint8_t>(c), s.macros[c]);
    // The call toggles the mode, so it is made only when the modes differ.
    if (_m.Mode() != s.mode) _m.SwitchMode();
    _m.SetSkipNext(s.skip);
    _m.SetRawNext(s.raw);
    Enter(s.code, s.macro);
    _pos = s.position;
    _depth = s.frames.size();
    _steps = s.steps;
    _status = s.status;
    _result = s.result;
    _lastDefinition = s.lastDefinition;
    _break = TBreak::None;
    _debug.pausedAt = _steps;
    _debug.defined = false;
    return true;
}

// The run is destroyed on return, but the result's view and the macros it defined stay valid,
// because the machine retains the program.
TRunResult RunCode(TMachine& machine, TConsole& console, std::shared_ptr<const TCodeBuffer> program,
                   const TRunOptions& options) {
    TRun run(machine, console, std::move(program), options);
    run.Resume();
    return run.Result();
}

void DumpCode(TConsole& console, const TCodeView& code) { console.PrintLine(code.ToText()); }

// The sought character is used only for a missing partner. Stream failures carry no "ERROR:"
// prefix, and the last return serves a value outside the enum.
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
