// The run loop, the instruction step with macro invocation, and bracket
// matching. A run never ends the process: every way it stops comes back to
// the caller as a TRunResult.
#pragma once

#include <cstdint>
#include <memory>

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

// Macro nesting beyond this is an error stop instead of a crash.
inline constexpr uint64_t kDefaultMaxDepth = 1'000'000;

struct TStepInfo;

// Sees every executed step before it runs. Tracing runs its own instance of
// the loop, so a run without a tracer pays nothing for it.
class TTracer {
public:
    virtual ~TTracer() = default;
    virtual void OnStep(const TStepInfo& step) = 0;
};

struct TRunOptions {
    uint64_t maxSteps = 0;  // 0: no limit
    uint64_t maxDepth = kDefaultMaxDepth;
    TTracer* tracer = nullptr;
};

struct TStepInfo {
    uint64_t step;     // counted from 1
    uint64_t depth;    // 0 in the main program
    int macro;         // the running macro, or -1
    int64_t position;  // in the running code
    uint8_t character;
    TOp op;  // what the character does now (macro, command, nop)
    const TMachine& machine;
};

struct TRunResult {
    TStop stop = TStop::End;
    char16_t sought = 0;   // MissingPartner: the character searched for
    TCodeView where;       // the code in which the run stopped
    int64_t position = 0;  // of the stopping instruction in `where`
    int macro = -1;        // the macro whose body `where` is, or -1
    uint64_t steps = 0;    // instructions executed (skips do not count)
};

// Runs `program` on `machine` from position 0 to its end, or until a stop.
// The machine keeps `program` alive, since macros defined by it point into it.
TRunResult RunCode(TMachine& machine, TConsole& console, std::shared_ptr<const TCodeBuffer> program,
                   const TRunOptions& options = {});

// The partner of the character at `start` by a plain nesting scan, or -1 when
// the scan runs off the code. The run loop uses the partners computed once
// per buffer instead; this scan defines what they must be.
int64_t FindMatch(const TCodeView& code, int64_t start, char16_t opening, char16_t closing,
                  int direction);

// Prints the whole of `code` as one console line.
void DumpCode(TConsole& console, const TCodeView& code);

// The error line of a stop made by the program ("ERROR: ..."); empty for End.
Text StopMessage(const TRunResult& result);

}  // namespace duostack
