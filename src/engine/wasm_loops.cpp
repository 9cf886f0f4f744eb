#include "engine/wasm_loops.h"

#include <cstddef>

#include "engine/commands.h"

#if DUOSTACK_WASM_LOOPS
#include <emscripten/emscripten.h>

// Compiles and instantiates a loop's module over the engine's memory and
// puts its function in the table at `index` (0: a new entry). Answers the
// entry, or 0 when the browser refuses (a policy against compiling, no
// memory).
// clang-format off
EM_JS(int32_t, duostack_install_wasm_loop, (const uint8_t* bytes, size_t size, int32_t index), {
    try {
        const module = new WebAssembly.Module(HEAPU8.slice(bytes, bytes + size));
        const run = new WebAssembly.Instance(module, {e: {m: wasmMemory}}).exports.r;
        if (index === 0) {
            index = wasmTable.length;
            wasmTable.grow(1);
        }
        wasmTable.set(index, run);
        return index;
    } catch (e) {
        return 0;
    }
});
EM_JS(void, duostack_drop_wasm_loop, (int32_t index), { wasmTable.set(index, null); });
// clang-format on
#endif

namespace duostack {

namespace {

// The few WebAssembly opcodes the loops use.
enum : uint8_t {
    kBlock = 0x02, kLoop = 0x03, kIf = 0x04, kElse = 0x05, kEnd = 0x0b, kBr = 0x0c, kBrIf = 0x0d,
    kLocalGet = 0x20, kLocalSet = 0x21, kLocalTee = 0x22,
    kI32Load = 0x28, kI64Load = 0x29, kI32Load16U = 0x2f, kI32Store = 0x36, kI64Store = 0x37,
    kI32Store16 = 0x3b, kI32Const = 0x41, kI64Const = 0x42,
    kI32Eqz = 0x45, kI32Eq = 0x46, kI32Ne = 0x47, kI32LtS = 0x48, kI32GtU = 0x4b,
    kI64GtU = 0x56, kI64GeU = 0x5a,
    kI32Add = 0x6a, kI32Sub = 0x6b, kI32Mul = 0x6c, kI32DivU = 0x6e, kI32RemU = 0x70,
    kI32And = 0x71, kI32Or = 0x72, kI32Shl = 0x74, kI32ShrU = 0x76,
    kI64Add = 0x7c, kI64Mul = 0x7e, kI64ExtendI32U = 0xad, kSelect = 0x1b,
    kVoid = 0x40, kI32 = 0x7f, kI64 = 0x7e,
};

// Locals: the state's address (the parameter), then the stack's ends, the
// store, the step count and limit, the exit and two scratch values.
enum : uint8_t { kState, kTop, kBottom, kLimit, kStore, kSteps, kStepLimit, kExit, kA, kB };

class TEmitter {
public:
    std::vector<uint8_t> code;

    void Op(uint8_t op) { code.push_back(op); }
    void U(uint64_t v) {
        do {
            uint8_t b = v & 0x7f;
            v >>= 7;
            if (v != 0) b |= 0x80;
            code.push_back(b);
        } while (v != 0);
    }
    void S(int64_t v) {
        for (;;) {
            const uint8_t b = v & 0x7f;
            v >>= 7;
            if ((v == 0 && (b & 0x40) == 0) || (v == -1 && (b & 0x40) != 0)) {
                code.push_back(b);
                return;
            }
            code.push_back(b | 0x80);
        }
    }
    void Get(uint8_t local) { Op(kLocalGet), U(local); }
    void Set(uint8_t local) { Op(kLocalSet), U(local); }
    void I32(int64_t v) { Op(kI32Const), S(v); }
    void I64(int64_t v) { Op(kI64Const), S(v); }
    void Mem(uint8_t op, uint32_t align, uint32_t offset) { Op(op), U(align), U(offset); }

    // The address of the cell `depth` below the top (1: the top) of the
    // active stack, or at the bottom.
    void Cell(int depth) { Get(kTop), I32(2 * depth), Op(kI32Sub); }
    void LoadCell(int depth) { Cell(depth), Mem(kI32Load16U, 1, 0); }
    // Stores the value computed by `value` into the cell `depth` below the top.
    template <typename F>
    void StoreCell(int depth, F value) {
        Cell(depth);
        value();
        Mem(kI32Store16, 1, 0);
    }
    void Move(uint8_t local, int cells) {
        Get(local), I32(2 * cells), Op(kI32Add), Set(local);
    }
    // Leaves the rounds with `exit` when the i32 on the operand stack is
    // not 0 (used in the loop's body, where the outer block is label 1).
    void ExitIf(TWasmExit exit, int32_t plus = 0) {
        Op(kIf), Op(kVoid);
        I32(static_cast<int32_t>(exit) + plus), Set(kExit), Op(kBr), U(2);
        Op(kEnd);
    }
};

}  // namespace

std::vector<uint8_t> EmitWasmLoop(const TCompiledForm& form, int64_t open, int64_t close) {
    const TSlot* slots = form.Slots();
    const uint32_t gen = form.Generation();
    const TSlot& closer = slots[close];
    if (close <= open + 1 || closer.gen != gen ||
        (closer.op != TFastOp::WhileClose && closer.op != TFastOp::UntilClose) ||
        open - close != closer.arg || (closer.flags & kRerunPartner) == 0 ||
        StepsAfter(closer) != 0) {
        return {};
    }
    const TSlot& first = slots[open + 1];
    int steps = 0;
    for (int64_t p = open + 1; p <= close; p += slots[p].length) {
        const TSlot& s = slots[p];
        if (s.gen != gen || (p > open + 1 && s.next == TFastOp::Entry)) return {};
        steps += s.steps;
        if (p == close) break;
        switch (s.op) {
            case TFastOp::Nop:
            case TFastOp::PushConst:
            case TFastOp::Drop:
            case TFastOp::DropSecond:
            case TFastOp::Swap:
            case TFastOp::AddK:
            case TFastOp::ShiftLeft:
            case TFastOp::ShiftRight:
            case TFastOp::RotateK:
            case TFastOp::CountCells:
            case TFastOp::TopToBottom:
            case TFastOp::BottomToTop:
#define DUOSTACK_WASM_VALUE_OP(category, op, ...) case TFastOp::op:
                DUOSTACK_TOP_COMMANDS(DUOSTACK_WASM_VALUE_OP)
                DUOSTACK_PAIR_COMMANDS(DUOSTACK_WASM_VALUE_OP)
#undef DUOSTACK_WASM_VALUE_OP
                break;
            default: return {};
        }
        if (p + s.length > close) return {};
    }
    if (steps != first.blockSteps) return {};

    TEmitter e;
    // The rounds: a loop (label 0 in its body) in the block the exits leave.
    e.Get(kState), e.Mem(kI32Load, 2, offsetof(TWasmLoopState, top)), e.Set(kTop);
    e.Get(kState), e.Mem(kI32Load, 2, offsetof(TWasmLoopState, bottom)), e.Set(kBottom);
    e.Get(kState), e.Mem(kI32Load, 2, offsetof(TWasmLoopState, limit)), e.Set(kLimit);
    e.Get(kState), e.Mem(kI32Load, 2, offsetof(TWasmLoopState, store)), e.Set(kStore);
    e.Get(kState), e.Mem(kI64Load, 3, offsetof(TWasmLoopState, steps)), e.Set(kSteps);
    e.Get(kState), e.Mem(kI64Load, 3, offsetof(TWasmLoopState, stepLimit)), e.Set(kStepLimit);
    e.Op(kBlock), e.Op(kVoid);
    e.Op(kLoop), e.Op(kVoid);

    // Entering the body's block: cells, room, steps.
    const auto checkFails = [&] { e.ExitIf(TWasmExit::CheckFailed); };
    e.Get(kTop), e.Get(kBottom), e.Op(kI32Sub), e.I32(2 * first.need), e.Op(kI32LtS), checkFails();
    e.Get(kLimit), e.Get(kTop), e.Op(kI32Sub), e.I32(2 * first.room), e.Op(kI32LtS), checkFails();
    e.Get(kSteps), e.I64(first.blockSteps), e.Op(kI64Add), e.Get(kStepLimit), e.Op(kI64GtU),
        checkFails();
    e.Get(kSteps), e.I64(first.blockSteps), e.Op(kI64Add), e.Set(kSteps);

    const auto bail = [&](int64_t p) { e.ExitIf(TWasmExit::Bail, static_cast<int32_t>(p - open)); };
    for (int64_t p = open + 1; p < close; p += slots[p].length) {
        const TSlot& s = slots[p];
        switch (s.op) {
            case TFastOp::Nop: break;
            case TFastOp::PushConst:
                e.StoreCell(0, [&] { e.I32(static_cast<Cell>(s.arg)); });
                e.Move(kTop, 1);
                break;
            case TFastOp::Drop: e.Move(kTop, -1); break;
            case TFastOp::DropSecond:
                e.StoreCell(2, [&] { e.LoadCell(1); });
                e.Move(kTop, -1);
                break;
            case TFastOp::Swap:
                e.LoadCell(1), e.Set(kA);
                e.StoreCell(1, [&] { e.LoadCell(2); });
                e.StoreCell(2, [&] { e.Get(kA); });
                break;
            case TFastOp::AddK:
                e.StoreCell(1, [&] { e.LoadCell(1), e.I32(s.arg), e.Op(kI32Add); });
                break;
            case TFastOp::ShiftLeft:
                e.StoreCell(1, [&] { e.LoadCell(1), e.I32(s.arg), e.Op(kI32Shl); });
                break;
            case TFastOp::ShiftRight:
                e.StoreCell(1, [&] { e.LoadCell(1), e.I32(s.arg), e.Op(kI32ShrU); });
                break;
            case TFastOp::RotateK:
                e.StoreCell(1, [&] {
                    e.LoadCell(1), e.Set(kA);
                    e.Get(kA), e.I32(s.arg), e.Op(kI32Shl);
                    e.Get(kA), e.I32(16 - s.arg), e.Op(kI32ShrU);
                    e.Op(kI32Or);
                });
                break;
            case TFastOp::CountCells:
                e.StoreCell(0, [&] {
                    e.Get(kTop), e.Get(kBottom), e.Op(kI32Sub), e.I32(1), e.Op(kI32ShrU);
                });
                e.Move(kTop, 1);
                break;
            case TFastOp::TopToBottom:
                // No room below the bottom: the interpreter makes it.
                e.Get(kBottom), e.Get(kStore), e.Op(kI32Eq), bail(p);
                e.Move(kBottom, -1), e.Move(kTop, -1);
                e.Get(kBottom), e.LoadCell(0), e.Mem(kI32Store16, 1, 0);
                break;
            case TFastOp::BottomToTop:
                // One cell stays, two swap in place, more move up by one.
                e.Get(kTop), e.Get(kBottom), e.Op(kI32Sub), e.Set(kB);
                e.Get(kB), e.I32(4), e.Op(kI32GtU);
                e.Op(kIf), e.Op(kVoid);
                e.StoreCell(0, [&] { e.Get(kBottom), e.Mem(kI32Load16U, 1, 0); });
                e.Move(kTop, 1), e.Move(kBottom, 1);
                e.Op(kElse);
                e.Get(kB), e.I32(4), e.Op(kI32Eq);
                e.Op(kIf), e.Op(kVoid);
                e.Get(kBottom), e.Mem(kI32Load16U, 1, 0), e.Set(kA);
                e.Get(kBottom), e.Get(kBottom), e.Mem(kI32Load16U, 1, 2), e.Mem(kI32Store16, 1, 0);
                e.Get(kBottom), e.Get(kA), e.Mem(kI32Store16, 1, 2);
                e.Op(kEnd);
                e.Op(kEnd);
                break;
            case TFastOp::Increment: e.StoreCell(1, [&] { e.LoadCell(1), e.I32(1), e.Op(kI32Add); }); break;
            case TFastOp::Decrement: e.StoreCell(1, [&] { e.LoadCell(1), e.I32(1), e.Op(kI32Sub); }); break;
            case TFastOp::Double: e.StoreCell(1, [&] { e.LoadCell(1), e.I32(1), e.Op(kI32Shl); }); break;
            case TFastOp::Halve: e.StoreCell(1, [&] { e.LoadCell(1), e.I32(1), e.Op(kI32ShrU); }); break;
            case TFastOp::Rotate:
                e.StoreCell(1, [&] {
                    e.LoadCell(1), e.Set(kA);
                    e.Get(kA), e.I32(1), e.Op(kI32Shl), e.Get(kA), e.I32(15), e.Op(kI32ShrU), e.Op(kI32Or);
                });
                break;
            case TFastOp::Square:
            case TFastOp::SquareComplement:
                // The square, or 0 where it exceeds 2^31 - 1: exactly when
                // the base exceeds 46340 (the store keeps the low 16 bits).
                e.StoreCell(1, [&] {
                    e.LoadCell(1);
                    if (s.op == TFastOp::SquareComplement) e.I32(1), e.Op(kI32Add);
                    e.Set(kA);
                    e.I32(0);
                    e.Get(kA), e.Get(kA), e.Op(kI32Mul);
                    e.Get(kA), e.I32(46340), e.Op(kI32GtU);
                    e.Op(kSelect);
                });
                break;
#define DUOSTACK_WASM_PAIR(category, op, ...) case TFastOp::op:
                DUOSTACK_PAIR_COMMANDS(DUOSTACK_WASM_PAIR)
#undef DUOSTACK_WASM_PAIR
                {
                    const auto pair = static_cast<TPairOp>(static_cast<uint8_t>(s.op) -
                                                           static_cast<uint8_t>(TFastOp::Add));
                    if (DividesBySecond(pair)) e.LoadCell(2), e.Op(kI32Eqz), bail(p);
                    e.StoreCell(0, [&] {
                        e.LoadCell(1), e.LoadCell(2);
                        switch (pair) {
                            case TPairOp::Add: e.Op(kI32Add); break;
                            case TPairOp::Subtract: e.Op(kI32Sub); break;
                            case TPairOp::Multiply: e.Op(kI32Mul); break;
                            case TPairOp::Divide: e.Op(kI32DivU); break;
                            case TPairOp::Remainder: e.Op(kI32RemU); break;
                            case TPairOp::Greater: e.Op(kI32GtU); break;
                            case TPairOp::Equal: e.Op(kI32Eq); break;
                        }
                    });
                    e.Move(kTop, 1);
                }
                break;
            default: return {};
        }
    }
    // The closing bracket: done when it does not jump back.
    e.LoadCell(1);
    if (closer.op == TFastOp::WhileClose) e.Op(kI32Eqz);
    e.ExitIf(TWasmExit::LoopDone);
    // The jump back, and its partner's re-run step when it fits.
    e.Get(kSteps), e.Get(kStepLimit), e.Op(kI64GeU);
    e.ExitIf(TWasmExit::AtPartner);
    e.Get(kSteps), e.I64(1), e.Op(kI64Add), e.Set(kSteps);
    e.Op(kBr), e.U(0);
    e.Op(kEnd);  // loop
    e.Op(kEnd);  // block
    e.Get(kState), e.Get(kTop), e.Mem(kI32Store, 2, offsetof(TWasmLoopState, top));
    e.Get(kState), e.Get(kBottom), e.Mem(kI32Store, 2, offsetof(TWasmLoopState, bottom));
    e.Get(kState), e.Get(kSteps), e.Mem(kI64Store, 3, offsetof(TWasmLoopState, steps));
    e.Get(kExit);
    e.Op(kEnd);

    // The module around the body.
    TEmitter m;
    const auto section = [&](uint8_t id, const std::vector<uint8_t>& bytes) {
        m.Op(id), m.U(bytes.size());
        m.code.insert(m.code.end(), bytes.begin(), bytes.end());
    };
    m.code = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
    section(1, {0x01, 0x60, 0x01, kI32, 0x01, kI32});            // (i32) -> i32
    section(2, {0x01, 0x01, 'e', 0x01, 'm', 0x02, 0x00, 0x00});  // memory e.m, at least 0 pages
    section(3, {0x01, 0x00});
    section(7, {0x01, 0x01, 'r', 0x00, 0x00});
    TEmitter body;
    // Locals after the parameter: 4 i32 (the ends, limit, store), 2 i64
    // (steps and their limit), 3 i32 (the exit, scratch).
    body.code = {0x03, 0x04, kI32, 0x02, kI64, 0x03, kI32};
    body.code.insert(body.code.end(), e.code.begin(), e.code.end());
    TEmitter bodies;
    bodies.U(1), bodies.U(body.code.size());
    bodies.code.insert(bodies.code.end(), body.code.begin(), body.code.end());
    section(10, bodies.code);
    return m.code;
}

std::unique_ptr<TWasmLoops> TWasmLoops::Create() {
#if DUOSTACK_WASM_LOOPS
    return std::unique_ptr<TWasmLoops>(new TWasmLoops());
#else
    return nullptr;
#endif
}

TWasmLoops::TCode TWasmLoops::Find(const TCompiledForm* form, int64_t close) const {
    const auto it = _loops.find(TKey{form, close});
    if (it == _loops.end() || it->second.gen != form->Generation()) return nullptr;
    return reinterpret_cast<TCode>(static_cast<uintptr_t>(it->second.index));
}

TWasmLoops::TCode TWasmLoops::Compile(const TCompiledForm& form, int64_t open, int64_t close) {
#if DUOSTACK_WASM_LOOPS
    const std::vector<uint8_t> module = EmitWasmLoop(form, open, close);
    if (module.empty()) return nullptr;
    const TKey key{&form, close};
    int32_t index = 0;
    if (const auto it = _loops.find(key); it != _loops.end()) {
        index = it->second.index;
    } else if (!_free.empty()) {
        index = _free.back();
        _free.pop_back();
    } else if (_loops.size() >= kMaxLoops) {
        DropAll();
        index = _free.back();
        _free.pop_back();
    }
    index = duostack_install_wasm_loop(module.data(), module.size(), index);
    if (index == 0) return nullptr;
    ++_compiles;
    _loops[key] = TLoop{form.Generation(), index};
    return reinterpret_cast<TCode>(static_cast<uintptr_t>(index));
#else
    (void)form, (void)open, (void)close;
    return nullptr;
#endif
}

void TWasmLoops::DropAll() {
    for (const auto& [key, loop] : _loops) {
#if DUOSTACK_WASM_LOOPS
        duostack_drop_wasm_loop(loop.index);
#endif
        _free.push_back(loop.index);
    }
    _loops.clear();
}

}  // namespace duostack
