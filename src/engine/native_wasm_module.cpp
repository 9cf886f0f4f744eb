// The region's module (native_wasm_lowering.h): the calls out into C++ its
// code makes, the sections around its functions, and LowerWasmRegion.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "console/console.h"
#include "console/text.h"
#include "engine/native_wasm_lowering.h"

namespace duostack {

namespace wasm {

// ---- Calls out into C++ ----------------------------------------------------

uint32_t ApplyDefinitions(TNativeState* state, uint32_t made, uint32_t count) {
    const auto* defs = reinterpret_cast<const TDependency*>(static_cast<uintptr_t>(made));
    for (uint32_t k = 0; k < count; ++k) state->machine->DefineMacro(defs[k].name, defs[k].body);
    // Nothing can fail here; a value is returned because calls into C++ share one wasm type, three
    // i32 parameters and an i32 result.
    return 0;
}

// Each write answers whether the console failed.
uint32_t WriteNumber(TNativeState* state, uint32_t value, uint32_t) {
    state->console->WriteDecimal(value);
    return state->console->WriteFailed();
}

uint32_t WriteCharacter(TNativeState* state, uint32_t value, uint32_t) {
    state->console->WriteChar(static_cast<uint16_t>(value));
    return state->console->WriteFailed();
}

uint32_t WriteText(TNativeState* state, uint32_t bytes, uint32_t size) {
    state->console->WriteCodes(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(bytes)),
                               size);
    return state->console->WriteFailed();
}

// A read's answer: the value pushed (0 to 65535), kReadWaits, or -2 - the
// stop it ends the run with.
uint32_t ReadLine(TNativeState* state, uint32_t number, uint32_t) {
    TConsole& console = *state->console;
    Text& line = state->machine->LineBuffer();
    const TLineStatus read = console.TryInputLine(TextView(), line);
    // Stops count down from -2: stop 3 is answered as -5 when read as signed, and -2 minus the
    // answer gives the stop back.
    const auto stop = [](TStop s) { return static_cast<uint32_t>(-2 - static_cast<int32_t>(s)); };
    // Tested before the read's status, so a failed write ends the run even when a line came in.
    if (console.WriteFailed()) return stop(TStop::OutputFailed);
    switch (read) {
        case TLineStatus::Line: break;
        case TLineStatus::Ended: return stop(TStop::InputEnded);
        case TLineStatus::TooLong: return stop(TStop::OutOfMemory);
        case TLineStatus::Pending: return static_cast<uint32_t>(kReadWaits);
    }
    // A number keeps its low byte, so 300 is pushed as 44.
    return number != 0 ? static_cast<uint32_t>(ParseInt(line) & 255)
                       : static_cast<uint32_t>(static_cast<Cell>(FirstCode(line)));
}



// ---- The module ------------------------------------------------------------

std::vector<uint8_t> TLowering::Module() {
    std::vector<std::vector<uint8_t>> bodies;
    // Wraps the code gathered in _e as one function body and resets the state, so it must run
    // right after each Root or Function.
    const auto finish = [&](bool root) {
        TCode body;
        body.U(3);
        // Parameters take the first local indices. The root has one and a function two, so the
        // root declares one more i32 to keep later locals at the same indices.
        body.U(root ? kFixedI32 + 1 : kFixedI32), body.Op(kI32);
        body.U(kValues - kSteps), body.Op(kI64);
        body.U(_locals - kValues), body.Op(kI32);
        body.Append(_e.bytes);
        body.Op(kEnd);
        bodies.push_back(std::move(body.bytes));
        _e = TCode{};
        _next = _locals = kValues;
    };
    // The root goes first to be function 0, which the export names; region function f becomes f +
    // 1. The imports are a memory and a table, so they shift no function index.
    Root();
    finish(true);
    for (size_t f = 0; f < _region.functions.size(); ++f) {
        Function(static_cast<int>(f));
        finish(false);
    }
    // The backend takes an empty module as a region that cannot be lowered.
    if (_failed) return {};

    TCode m;
    m.bytes = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
    // Content is built apart because its size is written before it. Section ids must ascend.
    const auto section = [&](uint8_t id, const TCode& content) {
        m.Op(id), m.U(content.bytes.size());
        m.Append(content.bytes);
    };
    TCode types;
    types.U(3);
    types.Bytes({0x60, 0x01, kI32, 0x00});                    // (state)
    types.Bytes({0x60, 0x02, kI32, kI32, 0x01, kI32});        // (state, level) -> exited
    types.Bytes({0x60, 0x03, kI32, kI32, kI32, 0x01, kI32});  // a call into C++
    section(1, types);
    TCode imports;
    // The names must match the import object in duostack_install_wasm_region. Minimum 0 and no
    // maximum accept whatever size the memory and table have.
    imports.U(2);
    imports.Name("e"), imports.Name("m"), imports.Bytes({0x02, 0x00, 0x00});
    imports.Name("e"), imports.Name("t"), imports.Bytes({0x01, kFuncRef, 0x00, 0x00});
    section(2, imports);
    TCode functions;
    functions.U(bodies.size());
    functions.U(kRootType);
    for (size_t f = 1; f < bodies.size(); ++f) functions.U(kFunctionType);
    section(3, functions);
    TCode exports;
    exports.U(1), exports.Name("r"), exports.Bytes({0x00, 0x00});
    section(7, exports);
    TCode code;
    code.U(bodies.size());
    // Bodies pair with the function section's types by position, so both keep the same order.
    for (const std::vector<uint8_t>& body : bodies) code.U(body.size()), code.Append(body);
    section(10, code);
    return std::move(m.bytes);
}

}  // namespace wasm

std::vector<uint8_t> LowerWasmRegion(const TRegion& region, bool plainLineFeeds, int nesting) {
    return wasm::TLowering(region, plainLineFeeds, nesting).Module();
}

}  // namespace duostack
