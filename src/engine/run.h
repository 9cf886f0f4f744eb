// A run of a program on a machine: the position, the call frames and the
// loop's state, resumable at any instruction boundary. A run never ends the
// process: every way it stops or pauses comes back to the caller as a value.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "console/console.h"
#include "engine/machine.h"

namespace duostack {

// X(value, name): each list makes its enum and the names that front ends
// show and pass on (the page's worker gets them through the generated
// language module, never as numbers of its own).
// clang-format off
#define DUOSTACK_STOPS(X)                                                                    \
    X(End, "end")                          /* the main program ran to its end */            \
    X(MissingPartner, "missing-partner")   /* a jump, definition or quote found no partner */ \
    X(DivisionByZero, "division-by-zero")                                                   \
    X(NestingTooDeep, "nesting-too-deep")  /* a macro invocation past TRunOptions::maxDepth */ \
    X(OutOfMemory, "out-of-memory")        /* a stack, the frame store or an input line could not grow */ \
    X(StepLimit, "step-limit")             /* TRunOptions::maxSteps steps were spent */     \
    X(InputEnded, "input-ended")           /* an input command found the input at its end */ \
    X(OutputFailed, "output-failed")       /* the console's sink refused output */

// What Resume came back with.
#define DUOSTACK_RUN_STATUSES(X)                                                             \
    X(Ended, "ended")              /* the main program ran to its end */                     \
    X(Stopped, "stopped")          /* an error stop: Result() tells which */                 \
    X(WaitingForInput, "input")    /* an input command waits for a line; it has not run yet */ \
    X(BudgetSpent, "budget")       /* the budget's steps ran; the next instruction has not */ \
    X(Breakpoint, "breakpoint")    /* a breakpoint or a pause condition was reached */

// Why a run paused with TRunStatus::Breakpoint.
#define DUOSTACK_BREAKS(X)                                                                   \
    X(None, "none")                                                                         \
    X(Position, "position")  /* a breakpoint on the next instruction's position */          \
    X(Define, "define")      /* a watched macro character was just (re)defined */           \
    X(Depth, "depth")        /* the call depth came back to the level asked for */
// clang-format on

#define DUOSTACK_ENUM_VALUE(value, name) value,
#define DUOSTACK_ENUM_NAME(value, name) \
    case value: return name;
enum class TStop : uint8_t { DUOSTACK_STOPS(DUOSTACK_ENUM_VALUE) };
enum class TRunStatus : uint8_t { DUOSTACK_RUN_STATUSES(DUOSTACK_ENUM_VALUE) };
enum class TBreak : uint8_t { DUOSTACK_BREAKS(DUOSTACK_ENUM_VALUE) };
constexpr const char* NameOf(TStop stop) {
    using enum TStop;
    switch (stop) { DUOSTACK_STOPS(DUOSTACK_ENUM_NAME) }
    return "?";
}
constexpr const char* NameOf(TRunStatus status) {
    using enum TRunStatus;
    switch (status) { DUOSTACK_RUN_STATUSES(DUOSTACK_ENUM_NAME) }
    return "?";
}
constexpr const char* NameOf(TBreak reason) {
    using enum TBreak;
    switch (reason) { DUOSTACK_BREAKS(DUOSTACK_ENUM_NAME) }
    return "?";
}
#define DUOSTACK_ENUM_COUNT(value, name) +1
inline constexpr int kStopCount = 0 DUOSTACK_STOPS(DUOSTACK_ENUM_COUNT);
inline constexpr int kRunStatusCount = 0 DUOSTACK_RUN_STATUSES(DUOSTACK_ENUM_COUNT);
inline constexpr int kBreakCount = 0 DUOSTACK_BREAKS(DUOSTACK_ENUM_COUNT);
#undef DUOSTACK_ENUM_VALUE
#undef DUOSTACK_ENUM_NAME
#undef DUOSTACK_ENUM_COUNT

// Macro nesting beyond this is an error stop instead of a crash.
inline constexpr uint64_t kDefaultMaxDepth = 1'000'000;
// A budget that never runs out.
inline constexpr uint64_t kNoBudget = UINT64_MAX;
// TRunOptions::nativeAfter: compile loops by the time the run spends in them.
inline constexpr uint32_t kNativeByHeat = UINT32_MAX;
// TRunOptions::coldFrom: programs from 64 Ki positions on run code cold
// first; kNever: never.
inline constexpr int64_t kColdFrom = int64_t{1} << 16;
inline constexpr int64_t kNever = INT64_MAX;

struct TStepInfo;

// Sees every executed step before it runs. Tracing runs the checked
// instance of the loop, so a run without a tracer pays nothing for it.
class TTracer {
public:
    virtual ~TTracer() = default;
    virtual void OnStep(const TStepInfo& step) = 0;
    // An instruction passed over by a pending skip: no step, so `step.step`
    // is the count of the step before it. A debugger shows it.
    virtual void OnSkip(const TStepInfo& step) { static_cast<void>(step); }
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
    // When a hot loop is compiled: kNativeByHeat (the default) samples the
    // run every so many steps and compiles a loop once the run has spent
    // enough time in it to win back the cost of compiling it many times
    // over; a number is that many back jumps of the loop (0: the first),
    // for tests and fuzzing, which want machine code at once.
    uint32_t nativeAfter = kNativeByHeat;
    // By heat: the steps from one sample of where the run stands to the
    // next (the fuzzer takes few, so that loops turn hot within its limits).
    uint64_t sampleSteps = uint64_t{1} << 16;
    // In a program of this many positions or more, code runs in single
    // steps the first time the run enters it and is decoded the second
    // time, so that straight-line code costs neither decoding nor the
    // compiled form's memory (engine/compiled.h); shorter programs are
    // decoded as they run, and their loop pays nothing for the difference.
    // Tests and fuzzing set 0 or kNever.
    int64_t coldFrom = kColdFrom;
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

// When a breakpoint pauses: always, or only when the active stack's top
// (a missing cell reads as 0) equals `value`, or once the step count is at
// least `value`. The condition is checked where the breakpoint is met.
struct TBreakCondition {
    enum class TKind : uint8_t { Always, TopEquals, StepsAtLeast };
    TKind kind = TKind::Always;
    uint64_t value = 0;
    bool operator==(const TBreakCondition&) const = default;
};

struct TRunResult {
    TStop stop = TStop::End;
    char16_t sought = 0;            // MissingPartner: the character searched for
    TCodeView where;                // the code in which the run stopped
    int64_t position = 0;           // of the stopping instruction in `where`
    TMacroId macro = kMainProgram;  // the macro whose body `where` is
    uint64_t steps = 0;             // instructions executed (skips do not count)
};

// The compiled loop's own state (fast_loop.h): the compiled forms of the
// code a run has met, and the tiering with its tiers and counts. The
// step-at-a-time loop knows nothing of it.
class TCompiledForm;
class TFastPath;
struct TRunView;
struct TSlot;
enum class TTierEnd : uint8_t;
struct TFastPathDelete {
    void operator()(TFastPath* fast) const;
};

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
    // The latest definition the run made: the macro character (-1: none
    // yet) and the step count right after it, so it was made by the step
    // just taken when that equals Steps().
    struct TDefinition {
        int name = -1;
        uint64_t step = 0;
    };
    const TDefinition& LastDefinition() const { return _lastDefinition; }

    // How often machine code ran, how many regions were compiled (and how
    // many the native tier tried to compile), and the code memory it takes
    // now (0 without a native tier).
    uint64_t NativeEntries() const;
    uint64_t NativeCompiles() const;
    uint64_t NativeCompileTries() const;
    size_t NativeCodeBytes() const;

    // Debugging. Breakpoints on positions run in the compiled loop, which
    // leaves only the instructions at those positions to the step-at-a-time
    // loop (and runs no machine code meanwhile); the others make Resume run
    // the checked loop until they are cleared. Without any, neither pays.
    // False when `position` is not a position of the program.
    bool SetBreakpoint(int64_t position, bool on, TBreakCondition condition = {});
    void ClearBreakpoints();
    // Pause right after a definition of `name` (its new body in place).
    void BreakOnDefine(uint8_t name, bool on);
    // Pause before the next instruction at a call depth of at most `depth`,
    // after at least one step: "step over" is the current depth, "step out"
    // one less. kNoBudget clears it.
    void PauseAtDepth(uint64_t depth);
    // A budget that runs out just before a skipped instruction pauses there,
    // with the skip flag still set, so that a debugger stepping one
    // instruction at a time shows the instruction being skipped. Resuming
    // passes it over without a step.
    void PauseBeforeSkips(bool on) { _debug.pauseBeforeSkips = on; }

    // A copy of everything the run and its machine hold between two slices:
    // both stacks (with the room their blocks had), the macro table, the
    // mode and flags, where the run stands, its frames and step count. The
    // console is the caller's: it flushes output before a save, and after a
    // restore rewinds its input to where the run had read it
    // (TConsole::InputAhead, ForgetInput). Code buffers are not copied: the
    // machine keeps every program it ran.
    struct TSnapshot {
        TCellStack::TCopy stacks[2];
        std::array<TCodeView, 256> macros{};
        uint8_t mode = 0;
        bool skip = false;
        bool raw = false;
        TCodeView code;
        int64_t position = 0;
        TMacroId macro = kMainProgram;
        uint64_t steps = 0;
        std::vector<TFrame> frames;  // the live ones
        size_t frameCapacity = 0;
        TRunStatus status = TRunStatus::BudgetSpent;
        TRunResult result;
        TDefinition lastDefinition;
        // Bytes the copy takes, roughly.
        size_t Bytes() const;
    };
    // Only between slices of this run, on the same machine and program.
    TSnapshot Save() const;
    // Puts the run and its machine back as they were at `snapshot`, paused
    // there (a breakpoint at that position does not pause it again). False,
    // with nothing changed, when the memory budget refuses the stacks or
    // frames; debugging settings are kept.
    bool Restore(const TSnapshot& snapshot);

private:
    enum class TStepEnd : uint8_t { Next, Stop, Wait };

    template <bool kChecked>
    TRunStatus RunReference(uint64_t limit);
    // The compiled loop, defined with its state in fast_loop.cpp.
    TRunStatus RunFast(uint64_t limit);
    // kNative: hot loops may run as machine code; kCold: code runs cold
    // first (separate instances, so that a loop without them pays nothing).
    template <bool kNative, bool kCold>
    TRunStatus RunCompiled(uint64_t limit);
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
        _m.SetRawNext(frame.invoker == kRawCharacter);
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
    // A definition of `name` as the stretch `start` to `end` of the running
    // code; the run goes on after `end`'s "}".
    void Define(uint8_t name, int64_t start, int64_t end);
    // What the tiering sees of the run (tiering.h), and the run taking back
    // where machine code left that view.
    TRunView View();
    void MoveTo(const TRunView& view);
    // The tiering's hooks in the fast loop, with the run saved: a sample
    // where the run stands, and a back jump, after which the run is where
    // machine code left it, unless NotRun.
    void Sample();
    TTierEnd AtBackJump(TCompiledForm& form, TSlot& close, int64_t closePos, uint64_t stepLimit,
                        TStop& stop);
    bool GrowFrames();
    bool Checked() const;
    // The positions the compiled loop must leave to BreakHere: the program's
    // breakpoints, for code of the program's buffer.
    const std::vector<bool>* BreakpointsIn(const TCodeBuffer* root) const {
        return _debug.breakpointCount != 0 && root == _program.get() ? &_debug.breakpoints : nullptr;
    }
    bool BreakHere();
    bool ConditionHolds(int64_t position) const;
    TStepEnd Stop(TStop stop, char16_t sought = 0);
    // A command's last act: push a result, or check that its output went
    // out; either way the step ends as the value says.
    [[nodiscard]] TStepEnd Push(TCellStack& stack, int32_t value);
    [[nodiscard]] TStepEnd Written();

    TMachine& _m;
    TConsole& _console;
    std::shared_ptr<const TCodeBuffer> _program;
    const TRunOptions _options;
    const uint64_t _maxSteps;

    TCodeView _code;
    const uint8_t* _bytes = nullptr;
    int64_t _pos = 0;
    TMacroId _macro = kMainProgram;
    uint64_t _depth = 0;
    uint64_t _steps = 0;
    std::vector<TFrame> _frames;  // grown through the machine's memory budget
    TRunStatus _status = TRunStatus::BudgetSpent;
    TRunResult _result;
    TDefinition _lastDefinition;

    // What the debugger asked for, checked by the checked loop alone.
    struct TDebug {
        std::vector<bool> breakpoints;
        size_t breakpointCount = 0;
        // Changes with every breakpoint set or cleared: compiled code made
        // around the old set is decoded again.
        uint64_t breakpointVersion = 0;
        std::unordered_map<int64_t, TBreakCondition> conditions;  // all but Always
        bool pauseBeforeSkips = false;
        std::array<bool, 256> watchDefine{};
        size_t watchCount = 0;
        uint64_t pauseDepth = kNoBudget;
        uint64_t pauseFrom = 0;         // the step count when the pause was asked for
        uint64_t pausedAt = kNoBudget;  // the step count of the last pause
        bool defined = false;           // a watched character was just defined
    };
    TDebug _debug;
    TBreak _break = TBreak::None;

    std::unique_ptr<TFastPath, TFastPathDelete> _fast;  // made when first needed
};

// Runs `program` on `machine` from position 0 to its end, or until a stop.
TRunResult RunCode(TMachine& machine, TConsole& console, std::shared_ptr<const TCodeBuffer> program,
                   const TRunOptions& options = {});

// Prints the whole of `code` as one console line.
void DumpCode(TConsole& console, const TCodeView& code);

// The error line of a stop made by the program ("ERROR: ..."); empty for End.
Text StopMessage(const TRunResult& result);

}  // namespace duostack
