// Runs a program on a fresh machine entirely in memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "engine/run.h"
#include "test_pass.h"

namespace duostack::testing {

struct TOutcome {
    std::string out;  // bytes on the console, line feeds expanded
    TRunResult result;
    std::vector<Cell> stack0, stack1;   // bottom first
    std::unique_ptr<TMachine> machine;  // keeps `result.where` valid
};

inline std::vector<Cell> CellsOf(const TCellStack& s) {
    std::vector<Cell> cells;
    for (int64_t i = 0; i < s.Count(); ++i) cells.push_back(s.At(i));
    return cells;
}

// Where a run starts: both stacks (bottom first), the console input and the
// options. Seeding the stacks lets a test start from any cells at all.
struct TStart {
    std::vector<Cell> stack0 = {};
    std::vector<Cell> stack1 = {};
    std::string input = {};
    TRunOptions options = {};
    TMachineOptions machineOptions = {};
};

inline TOutcome RunFrom(const TStart& start, std::string_view code) {
    TOutcome o;
    o.machine = std::make_unique<TMachine>(start.machineOptions);
    for (const Cell c : start.stack0) o.machine->Stack0().PushTop(c);
    for (const Cell c : start.stack1) o.machine->Stack1().PushTop(c);
    TStringSource source(start.input);
    TStringSink sink;
    TConsole console(source, sink);
    TRunOptions options = start.options;
    if (NoJitPass()) options.native = false;
    // The tests are about what commands do in the fast loop, so it runs
    // code that runs once too; run_test compares code run cold first.
    options.coldFrom = kNever;
    o.result = RunCode(*o.machine, console, std::make_shared<TCodeBuffer>(code), options);
    console.Flush();
    o.out = sink.Bytes();
    o.stack0 = CellsOf(o.machine->Stack0());
    o.stack1 = CellsOf(o.machine->Stack1());
    return o;
}

inline TOutcome RunProgram(std::string_view code, std::string input = {}, TRunOptions options = {},
                           TMachineOptions machineOptions = {}) {
    return RunFrom(TStart{{}, {}, std::move(input), options, machineOptions}, code);
}

}  // namespace duostack::testing
