// Per-step cost of the run loop. Each benchmark reports steps per second
// ("items"), so runs of different shapes compare directly: the cost of a
// step must not grow with the length of the running code or a stack's size.
#include <benchmark/benchmark.h>

#include <string>

#include "console/console.h"
#include "engine/run.h"

namespace duostack {
namespace {

struct TBench {
    TStringSource input;
    TStringSink output;
    TConsole console{input, output};
};

// Runs `program` on a fresh machine per iteration, `prepare`d untimed, in
// slices of `slice` steps (0: in one go).
void RunSteps(benchmark::State& state, const std::shared_ptr<TCodeBuffer>& program,
              void (*prepare)(TMachine&, int64_t), TRunOptions options = {},
              uint64_t slice = 0) {
    TBench bench;
    uint64_t steps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TMachine machine;
        if (prepare != nullptr) prepare(machine, state.range(0));
        state.ResumeTiming();
        TRun run(machine, bench.console, program, options);
        TRunStatus status;
        do {
            status = run.Resume(slice == 0 ? kNoBudget : slice);
        } while (status == TRunStatus::BudgetSpent);
        if (status != TRunStatus::Ended) state.SkipWithError("the run stopped early");
        steps += run.Steps();
        bench.output.Clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(steps));
}

// A countdown loop "[d]" inside a macro whose body is padded to range(0)
// characters. The padding sits after the loop and runs once.
void BM_LoopInMacro(benchmark::State& state) {
    const size_t length = static_cast<size_t>(state.range(0));
    std::string body = "[d]";
    body.resize(length, 'a');
    const auto program = std::make_shared<TCodeBuffer>("{m" + body + "}&dm&dm&dm");
    RunSteps(state, program, nullptr);
}
BENCHMARK(BM_LoopInMacro)->Arg(20)->Arg(20000);

// A loop that moves cells between the ends of a stack of range(0) cells
// with "$" and "s", counting down on the other stack, 16 rounds of 65535.
// A stack built by pushes has no room at its bottom, so the first "$" moves
// it once: the rounds make that one move small against the steps.
void BM_MoveCells(benchmark::State& state) {
    const auto program = std::make_shared<TCodeBuffer>("|[&d[|$s$s|d]xd]");
    RunSteps(state, program, [](TMachine& m, int64_t cells) {
        for (int64_t i = 0; i < cells; ++i) m.Stack0().PushTop(static_cast<int32_t>(i));
        m.Stack1().PushTop(16);
    });
}
BENCHMARK(BM_MoveCells)->Arg(10)->Arg(1000000);

// A stack that grows at its bottom until the memory limit of range(0) MiB
// stops it. Near the limit the store may not double, and the cost per step
// must stay that of the steps far from it: flat across the limits.
void BM_GrowthToTheLimit(benchmark::State& state) {
    const auto program = std::make_shared<TCodeBuffer>("&i[&i$]");
    TBench bench;
    uint64_t steps = 0;
    for (auto _ : state) {
        TMachine machine({.memoryLimit = static_cast<size_t>(state.range(0)) << 20});
        TRun run(machine, bench.console, program);
        if (run.Resume() != TRunStatus::Stopped || run.Result().stop != TStop::OutOfMemory) {
            state.SkipWithError("the run did not meet the memory limit");
        }
        steps += run.Steps();
    }
    state.SetItemsProcessed(static_cast<int64_t>(steps));
}
BENCHMARK(BM_GrowthToTheLimit)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// Plain arithmetic in the main program.
void BM_ArithmeticLoop(benchmark::State& state) {
    const auto program = std::make_shared<TCodeBuffer>("&d[&i+xxd]");
    RunSteps(state, program, nullptr);
}
BENCHMARK(BM_ArithmeticLoop);

// A macro invoked and returned from on every iteration.
void BM_MacroCalls(benchmark::State& state) {
    const auto program = std::make_shared<TCodeBuffer>("{ad}&d[a]");
    RunSteps(state, program, nullptr);
}
BENCHMARK(BM_MacroCalls);

// Writing numbers: the console buffers, so no system call per step.
void BM_WriteNumbers(benchmark::State& state) {
    const auto program = std::make_shared<TCodeBuffer>("&d[:d]");
    RunSteps(state, program, nullptr);
}
BENCHMARK(BM_WriteNumbers);

// The counting-loop workload with a small round count, run in one go
// (range(0) == 0) or in slices of range(0) steps, as a debugger or the
// browser front end runs it: slicing must cost next to nothing.
void BM_Sliced(benchmark::State& state) {
    const auto program = std::make_shared<TCodeBuffer>("&ii&@[@&d[@+X<@d]x@d]x:");
    RunSteps(state, program, nullptr, {}, static_cast<uint64_t>(state.range(0)));
}
BENCHMARK(BM_Sliced)->Arg(0)->Arg(10000)->Arg(100);

// The same loop in each tier: the step-at-a-time loop that defines
// behaviour (range(0) == 0), the compiled form alone (1), and with hot loops
// as machine code (2, the default where there is a native tier).
void BM_Tiers(benchmark::State& state) {
    const auto program = std::make_shared<TCodeBuffer>("&ii&@[@&d[@+X<@d]x@d]x:");
    TRunOptions options;
    options.compiled = state.range(0) != 0;
    options.native = state.range(0) == 2;
    RunSteps(state, program, nullptr, options);
}
BENCHMARK(BM_Tiers)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace duostack

BENCHMARK_MAIN();
