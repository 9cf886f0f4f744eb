// A run of a program on a machine: the position, the call frames and the
// loop's state, resumable at any instruction boundary. A run never ends the
// process: every way it stops or pauses comes back to the caller as a value.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "console/console.h"
#include "engine/machine.h"

namespace duostack {

enum class TStop : uint8_t {
    End,             // the main program ran to its end
    MissingPartner,  // a jump, definition or quote found no partner
    DivisionByZero,
    NestingTooDeep,  // a macro invocation past TRunOptions::maxDepth
    OutOfMemory,     // a stack, the frame store or an input line could not grow
    StepLimit,       // TRunOptions::maxSteps steps were spent
    InputEnded,      // an input command found the input at its end
    OutputFailed,    // the console's sink refused output
};

// What Resume came back with.
enum class TRunStatus : uint8_t {
    Ended,            // the main program ran to its end
    Stopped,          // an error stop: Result() tells which
    WaitingForInput,  // an input command waits for a line; it has not run yet
    BudgetSpent,      // the budget's steps ran; the next instruction has not
    Breakpoint,       // a breakpoint or a pause condition was reached
};

// Why a run paused with TRunStatus::Breakpoint.
enum class TBreak : uint8_t {
    None,
    Position,  // a breakpoint on the next instruction's position
    Define,    // a watched macro character was just (re)defined
    Depth,     // the call depth came back to the level asked for
};

// Macro nesting beyond this is an error stop instead of a crash.
inline constexpr uint64_t kDefaultMaxDepth = 1'000'000;
// A budget that never runs out.
inline constexpr uint64_t kNoBudget = UINT64_MAX;
// Programs from 64 Ki positions on run code cold first (TRunOptions).
inline constexpr int64_t kColdFrom = int64_t{1} << 16;
inline constexpr int64_t kNever = INT64_MAX;

struct TStepInfo;

// Sees every executed step before it runs. Tracing runs the checked
// instance of the loop, so a run without a tracer pays nothing for it.
class TTracer {
public:
    virtual ~TTracer() = default;
    virtual void OnStep(const TStepInfo& step) = 0;
};

struct TRunOptions {
    uint64_t maxSteps = 0;  // an error stop after this many steps; 0: no limit
    uint64_t maxDepth = kDefaultMaxDepth;
    TTracer* tracer = nullptr;
    // Run the compiled form where it can; false runs the step-at-a-time
    // loop, which defines what every faster path must do.
    bool compiled = true;
    // Compile hot loops to machine code where the build has a native tier
    // (x86-64); false runs the interpreter alone.
    bool native = true;
    // In a program of this many positions or more, code runs in single
    // steps the first time the run enters it and is decoded the second
    // time, so that straight-line code costs neither decoding nor the
    // compiled form's memory (engine/compiled.h); shorter programs are
    // decoded as they run, and their loop pays nothing for the difference.
    // Tests and fuzzing set 0 or kNever.
    int64_t coldFrom = kColdFrom;
    // About how many back jumps of a loop come before it is compiled (0:
    // the first). A compile costs some microseconds, worth it only for a
    // loop that goes on; low values are for tests and fuzzing.
    uint32_t nativeAfter = 2048;
};

struct TStepInfo {
    uint64_t step;     // counted from 1
    uint64_t depth;    // 0 in the main program
    TMacroId macro;    // the running macro, or kMainProgram
    int64_t position;  // in the running code
    uint8_t character;
    TOp op;  // what the character does now (macro, command, nop)
    const TMachine& machine;
};

struct TRunResult {
    TStop stop = TStop::End;
    char16_t sought = 0;            // MissingPartner: the character searched for
    TCodeView where;                // the code in which the run stopped
    int64_t position = 0;           // of the stopping instruction in `where`
    TMacroId macro = kMainProgram;  // the macro whose body `where` is
    uint64_t steps = 0;             // instructions executed (skips do not count)
};

class TCompiledForm;
class TCompiledForms;
class TNativeTier;
struct TSlot;

class TRun {
public:
    // The run starts at position 0 of `program`; the machine keeps the
    // program alive, since macros defined by it point into it.
    TRun(TMachine& machine, TConsole& console, std::shared_ptr<const TCodeBuffer> program,
         const TRunOptions& options = {});
    ~TRun();
    TRun(const TRun&) = delete;
    TRun& operator=(const TRun&) = delete;

    // Executes at most `budget` more steps. A run that has ended or stopped
    // stays so, and answers the same again.
    TRunStatus Resume(uint64_t budget = kNoBudget);

    TRunStatus Status() const { return _status; }
    // Once Ended or Stopped: how. `steps` is kept current at every pause.
    const TRunResult& Result() const { return _result; }
    TBreak BreakReason() const { return _break; }

    // Where the run stands between slices: the instruction it runs next
    // (at a pause), or the one that stopped it.
    const TCodeView& Code() const { return _code; }
    int64_t Position() const { return _pos; }
    TMacroId Macro() const { return _macro; }
    uint64_t Steps() const { return _steps; }
    uint64_t Depth() const { return _depth; }
    // The callers of the running code, outermost first.
    std::span<const TFrame> Frames() const { return {_frames.data(), static_cast<size_t>(_depth)}; }
    const TMachine& Machine() const { return _m; }
    const TCodeBuffer& Program() const { return *_program; }
    // The next instruction's position in the loaded program (macro bodies
    // are stretches of it), or -1 when it lies in other code.
    int64_t ProgramPosition() const;

    // How often machine code ran, and the code memory it takes now (0
    // without a native tier).
    uint64_t NativeEntries() const { return _nativeEntries; }
    size_t NativeCodeBytes() const;

    // Debugging. Any of these makes Resume run the checked loop until they
    // are cleared; the compiled loop pays nothing for them.
    // False when `position` is not a position of the program.
    bool SetBreakpoint(int64_t position, bool on);
    void ClearBreakpoints();
    // Pause right after a definition of `name` (its new body in place).
    void BreakOnDefine(uint8_t name, bool on);
    // Pause before the next instruction at a call depth of at most `depth`,
    // after at least one step: "step over" is the current depth, "step out"
    // one less. kNoBudget clears it.
    void PauseAtDepth(uint64_t depth);

private:
    enum class TStepEnd : uint8_t { Next, Stop, Wait };

    template <bool kChecked>
    TRunStatus RunReference(uint64_t limit);
    // kNative: hot loops may run as machine code; kCold: code runs cold
    // first (separate instances, so that a loop without them pays nothing).
    template <bool kNative, bool kCold>
    TRunStatus RunCompiled(uint64_t limit);
    enum class TNativeEnd : uint8_t { NotRun, Ran, OutputFailed };
    // At a back jump into the loop whose closing bracket is `close`, with
    // `_pos` on the body's first instruction: counts the jump, compiles the
    // loop once it is hot, and runs its machine code if it has any, leaving
    // `_pos`, `_steps` and the stacks where it ends.
    TNativeEnd RunNative(TCompiledForm& form, TSlot& close, int64_t closePos, uint64_t hardLimit);
    // Single steps from `_pos` through code that runs for the first time
    // (see compiled.h): Next once the fast loop should take over at `_pos`.
    TStepEnd RunCold(uint64_t limit, TCompiledForm& form);
    TStepEnd ExecuteStep();
    // The step at the position, due now (no skip pending, not past the
    // end): counts it, runs it and moves past it. Both loops take their
    // single steps here.
    TStepEnd TakeStep();
    bool Invoke(uint8_t c);
    // Back to the caller, after the invoking character.
    void Return() {
        const TFrame& frame = _frames[--_depth];
        _pos = frame.position;
        if (frame.macro == kMainProgram) {
            Enter(TCodeView{_program.get(), 0, _program->Length()}, kMainProgram);
        } else {
            Enter(MacroCode(_m, static_cast<uint8_t>(frame.macro)), frame.macro);
        }
        // The step that invoked the macro still holds the invoking character.
        _m.SetRawNext(frame.invoker == '_');
    }
    void Enter(const TCodeView& code, TMacroId macro) {
        _code = code;
        _bytes = code.root->Bytes() + code.offset;
        _macro = macro;
    }
    // The running macro's text as the table holds it now: a definition may
    // have replaced it since the last step.
    void Reload() {
        if (_macro != kMainProgram) Enter(MacroCode(_m, static_cast<uint8_t>(_macro)), _macro);
    }
    bool GrowFrames();
    bool Checked() const;
    bool BreakHere();
    TStepEnd Stop(TStop stop, char16_t sought = 0);
    // A command's last act: push a result, or check that its output went
    // out; either way the step ends as the value says.
    [[nodiscard]] TStepEnd Push(TCellStack& stack, int32_t value);
    [[nodiscard]] TStepEnd Written();

    TMachine& _m;
    TConsole& _console;
    std::shared_ptr<const TCodeBuffer> _program;
    const uint64_t _maxSteps;
    const uint64_t _maxDepth;
    TTracer* const _tracer;
    const bool _compiledAllowed;
    const int64_t _coldFrom;
    // A closing slot counts to 31 at most: above that, one back jump in a
    // power of two (by a tick shared by all loops) is counted.
    const uint32_t _nativeAfter;
    const uint32_t _nativeSample;
    uint32_t _nativeTick = 0;

    TCodeView _code;
    const uint8_t* _bytes = nullptr;
    int64_t _pos = 0;
    TMacroId _macro = kMainProgram;
    uint64_t _depth = 0;
    uint64_t _steps = 0;
    std::vector<TFrame> _frames;  // grown through the machine's memory budget
    TRunStatus _status = TRunStatus::BudgetSpent;
    TRunResult _result;

    // Debugging state.
    std::vector<bool> _breakpoints;
    size_t _breakpointCount = 0;
    std::array<bool, 256> _watchDefine{};
    size_t _watchCount = 0;
    uint64_t _pauseDepth = kNoBudget;
    uint64_t _pauseFrom = 0;         // the step count when the pause was asked for
    uint64_t _pausedAt = kNoBudget;  // the step count of the last pause
    bool _defined = false;           // a watched character was just defined
    TBreak _break = TBreak::None;

    std::unique_ptr<TCompiledForms> _forms;
    std::unique_ptr<TNativeTier> _native;  // null: the interpreter runs alone
    uint64_t _nativeEntries = 0;
};

// Runs `program` on `machine` from position 0 to its end, or until a stop.
TRunResult RunCode(TMachine& machine, TConsole& console, std::shared_ptr<const TCodeBuffer> program,
                   const TRunOptions& options = {});

// Prints the whole of `code` as one console line.
void DumpCode(TConsole& console, const TCodeView& code);

// The error line of a stop made by the program ("ERROR: ..."); empty for End.
Text StopMessage(const TRunResult& result);

}  // namespace duostack
