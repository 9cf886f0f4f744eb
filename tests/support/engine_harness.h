// Runs a program on a fresh machine entirely in memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "engine/step.h"

namespace duostack::testing {

struct TOutcome {
    std::string out;                    // bytes on the console, line feeds expanded
    TRunResult result;
    std::vector<Cell> stack0, stack1;   // bottom first
    std::unique_ptr<TMachine> machine;  // keeps `result.where` valid
};

inline std::vector<Cell> CellsOf(const TCellStack& s) {
    std::vector<Cell> cells;
    for (int64_t i = 0; i < s.Count(); ++i) cells.push_back(s.At(i));
    return cells;
}

inline TOutcome RunProgram(std::string_view code, std::string input = {}, TRunOptions options = {},
                           TMachineOptions machineOptions = {}) {
    TOutcome o;
    o.machine = std::make_unique<TMachine>(machineOptions);
    TStringSource source(std::move(input));
    TStringSink sink;
    TConsole console(source, sink);
    o.result = RunCode(*o.machine, console, std::make_shared<TCodeBuffer>(code), options);
    console.Flush();
    o.out = sink.Bytes();
    o.stack0 = CellsOf(o.machine->_stack0);
    o.stack1 = CellsOf(o.machine->_stack1);
    return o;
}

}  // namespace duostack::testing
