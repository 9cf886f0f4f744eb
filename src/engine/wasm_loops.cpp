#include "engine/wasm_loops.h"

#include <cstddef>
#include <map>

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
    kBlock = 0x02,
    kLoop = 0x03,
    kIf = 0x04,
    kElse = 0x05,
    kEnd = 0x0b,
    kBr = 0x0c,
    kLocalGet = 0x20,
    kLocalSet = 0x21,
    kI32Load = 0x28,
    kI64Load = 0x29,
    kI32Load16U = 0x2f,
    kI32Store = 0x36,
    kI64Store = 0x37,
    kI32Store16 = 0x3b,
    kI32Const = 0x41,
    kI64Const = 0x42,
    kI32Eqz = 0x45,
    kI32Eq = 0x46,
    kI32LtS = 0x48,
    kI32GtU = 0x4b,
    kI64GtU = 0x56,
    kI64GeU = 0x5a,
    kI32Add = 0x6a,
    kI32Sub = 0x6b,
    kI32Mul = 0x6c,
    kI32DivU = 0x6e,
    kI32RemU = 0x70,
    kI32And = 0x71,
    kI32Or = 0x72,
    kI32Shl = 0x74,
    kI32ShrU = 0x76,
    kI64Add = 0x7c,
    kSelect = 0x1b,
    kVoid = 0x40,
    kI32 = 0x7f,
    kI64 = 0x7e,
};

// Locals: the state's address (the parameter), the stack's ends, limit and
// store, the step count and its limit, the exit, a scratch value; then one
// per value the cell model makes.
enum : uint32_t { kState, kTop, kBottom, kLimit, kStore, kSteps, kStepLimit, kExit, kA, kValues };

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
    void Get(uint32_t local) { Op(kLocalGet), U(local); }
    void Set(uint32_t local) { Op(kLocalSet), U(local); }
    void I32(int64_t v) { Op(kI32Const), S(v); }
    void I64(int64_t v) { Op(kI64Const), S(v); }
    void Mem(uint8_t op, uint32_t align, uint32_t offset) { Op(op), U(align), U(offset); }
    // Keeps the i32 on the operand stack to a cell's 16 bits.
    void Wrap() { I32(0xffff), Op(kI32And); }
    // The address `cells` cells above the local `base`.
    void Address(uint32_t base, int cells) {
        Get(base);
        if (cells != 0) I32(2 * cells), Op(kI32Add);
    }
    void Add(uint32_t local, int cells) { Address(local, cells), Set(local); }
    // Leaves the rounds with `exit` when the i32 on the operand stack is not
    // 0, after `before`. The block the exits leave is label `out` here (1 in
    // the rounds' loop, 0 before it).
    template <typename F>
    void ExitIf(TWasmExit exit, int32_t plus, F before, uint32_t out = 1) {
        Op(kIf), Op(kVoid);
        before();
        I32(static_cast<int32_t>(exit) + plus), Set(kExit), Op(kBr), U(out + 1);
        Op(kEnd);
    }
};

// The active stack's cells a round has touched, in locals: cell i is at
// i cells above where the round found the top (-1: the top then). A local
// is written once, so a move of cells only moves names; what changed goes
// to memory when the round ends or leaves.
class TCells {
public:
    TCells(TEmitter& e, uint32_t firstLocal) : _e(e), _next(firstLocal) {}

    int Depth() const { return _depth; }
    uint32_t NextLocal() const { return _next; }
    // The cells the model holds now.
    std::vector<int> Held() const {
        std::vector<int> cells;
        for (const auto& [i, cell] : _cells) cells.push_back(i);
        return cells;
    }

    // Starts the round with these cells in these locals, to be written back
    // on leaving it.
    void Hold(const std::vector<std::pair<int, uint32_t>>& held) {
        for (const auto& [i, local] : held) _cells[i] = {local, true};
    }
    // The local holding cell i (loaded the first time).
    uint32_t Read(int i) {
        if (const auto it = _cells.find(i); it != _cells.end()) return it->second.local;
        const uint32_t local = _next++;
        _e.Address(kTop, i), _e.Mem(kI32Load16U, 1, 0), _e.Set(local);
        _cells[i] = {local, false};
        return local;
    }
    uint32_t Top(int below = 0) { return Read(_depth - 1 - below); }
    // Cell i takes the i32 on the operand stack, or the value of `local`.
    void Write(int i) {
        const uint32_t local = _next++;
        _e.Set(local);
        _cells[i] = {local, true};
    }
    void Name(int i, uint32_t local) { _cells[i] = {local, true}; }
    void Push() { Write(_depth++); }
    void Pop(int n) {
        for (int k = 0; k < n; ++k) _cells.erase(--_depth);
    }
    // The changed cells to memory and the top where the round has it. With
    // `forget`, the model starts again from there; without, it stays as it
    // was (on a path that leaves the round).
    void Flush(bool forget) {
        for (const auto& [i, cell] : _cells) {
            if (!cell.dirty || i >= _depth) continue;
            _e.Address(kTop, i), _e.Get(cell.local), _e.Mem(kI32Store16, 1, 0);
        }
        if (_depth != 0) _e.Add(kTop, _depth);
        if (forget) {
            _cells.clear();
            _depth = 0;
        }
    }

private:
    struct TCell {
        uint32_t local;
        bool dirty;
    };
    TEmitter& _e;
    std::map<int, TCell> _cells;
    int _depth = 0;
    uint32_t _next;
};

// The ops a loop's function leaves to the fast loop: output, jumps, skips,
// calls and the rest. Takes refuses them, so Lower never meets them; both
// switches name every op, so that a new one is decided in one of the lists.
#define DUOSTACK_WASM_LEFT_OPS                                                   \
    case TFastOp::Entry:                                                         \
    case TFastOp::Slow:                                                          \
    case TFastOp::WriteNumber:                                                   \
    case TFastOp::WriteCharacter:                                                \
    case TFastOp::Quote:                                                         \
    case TFastOp::CopyToOther:                                                   \
    case TFastOp::WhileOpen:                                                     \
    case TFastOp::WhileClose:                                                    \
    case TFastOp::UntilOpen:                                                     \
    case TFastOp::UntilClose:                                                    \
    case TFastOp::SkipIfZero:                                                    \
    case TFastOp::SkipIfNonZero:                                                 \
    case TFastOp::SwitchStack:                                                   \
    case TFastOp::Define:                                                        \
    case TFastOp::Invoke:                                                        \
    case TFastOp::Raw

// Whether a slot's op is one a loop's function runs. Every op is named, so
// that a new one is decided here (and lowered in Lower).
bool Takes(TFastOp op) {
    switch (op) {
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
            return true;
        DUOSTACK_WASM_LEFT_OPS: return false;
    }
    return false;
}

// (v << k | v >> (16 - k)) within 16 bits, v in the local `v`.
void Rotate(TEmitter& e, uint32_t v, int k) {
    e.Get(v), e.I32(k), e.Op(kI32Shl);
    e.Get(v), e.I32(16 - k), e.Op(kI32ShrU);
    e.Op(kI32Or), e.Wrap();
}

// The value of a Top command on the cell in the local `v`, as the table's
// value function has it.
void EmitTopValue(TEmitter& e, TTopOp op, uint32_t v) {
    switch (op) {
        case TTopOp::Increment: e.Get(v), e.I32(1), e.Op(kI32Add), e.Wrap(); return;
        case TTopOp::Decrement: e.Get(v), e.I32(1), e.Op(kI32Sub), e.Wrap(); return;
        case TTopOp::Double: e.Get(v), e.I32(1), e.Op(kI32Shl), e.Wrap(); return;
        case TTopOp::Halve: e.Get(v), e.I32(1), e.Op(kI32ShrU); return;
        case TTopOp::Rotate: Rotate(e, v, 1); return;
        case TTopOp::Square:
        case TTopOp::SquareComplement:
            // The square, or 0 where it exceeds 2^31 - 1: exactly where the
            // base exceeds kSquareBaseMax.
            e.Get(v);
            if (op == TTopOp::SquareComplement) e.I32(1), e.Op(kI32Add);
            e.Set(kA);
            e.I32(0);
            e.Get(kA), e.Get(kA), e.Op(kI32Mul), e.Wrap();
            e.Get(kA), e.I32(kSquareBaseMax), e.Op(kI32GtU);
            e.Op(kSelect);
            return;
    }
}

// One slot's command on the model. A slot the interpreter must take (a
// division by zero, "$" with no room below) leaves with Bail.
void Lower(TEmitter& e, TCells& cells, const TSlot& s, int32_t at) {
    const auto bail = [&] { e.ExitIf(TWasmExit::Bail, at, [&] { cells.Flush(false); }); };
    const auto top = [&](auto value) {
        const uint32_t v = cells.Top();
        value(v);
        cells.Write(cells.Depth() - 1);
    };
    switch (s.op) {
        case TFastOp::Nop: break;
        case TFastOp::PushConst: e.I32(static_cast<Cell>(s.arg)), cells.Push(); break;
        case TFastOp::Drop: cells.Pop(1); break;
        case TFastOp::DropSecond: {
            const uint32_t v = cells.Top();
            cells.Pop(2);
            e.Get(v), cells.Push();
            break;
        }
        case TFastOp::Swap: {
            const uint32_t a = cells.Top();
            const uint32_t b = cells.Top(1);
            cells.Name(cells.Depth() - 1, b);
            cells.Name(cells.Depth() - 2, a);
            break;
        }
        case TFastOp::AddK:
            top([&](uint32_t v) { e.Get(v), e.I32(s.arg), e.Op(kI32Add), e.Wrap(); });
            break;
        case TFastOp::ShiftLeft:
            top([&](uint32_t v) { e.Get(v), e.I32(s.arg), e.Op(kI32Shl), e.Wrap(); });
            break;
        case TFastOp::ShiftRight:
            top([&](uint32_t v) { e.Get(v), e.I32(s.arg), e.Op(kI32ShrU); });
            break;
        case TFastOp::RotateK: top([&](uint32_t v) { Rotate(e, v, s.arg); }); break;
#define DUOSTACK_WASM_TOP(category, op, ...) case TFastOp::op:
            DUOSTACK_TOP_COMMANDS(DUOSTACK_WASM_TOP)
#undef DUOSTACK_WASM_TOP
            top([&](uint32_t v) {
                EmitTopValue(e,
                             static_cast<TTopOp>(static_cast<uint8_t>(s.op) -
                                                 static_cast<uint8_t>(TFastOp::Increment)),
                             v);
            });
            break;
#define DUOSTACK_WASM_PAIR(category, op, ...) case TFastOp::op:
            DUOSTACK_PAIR_COMMANDS(DUOSTACK_WASM_PAIR)
#undef DUOSTACK_WASM_PAIR
            {
                const auto pair = static_cast<TPairOp>(static_cast<uint8_t>(s.op) -
                                                       static_cast<uint8_t>(TFastOp::Add));
                const uint32_t a = cells.Top();
                const uint32_t b = cells.Top(1);
                if (DividesBySecond(pair)) e.Get(b), e.Op(kI32Eqz), bail();
                e.Get(a), e.Get(b);
                switch (pair) {
                    case TPairOp::Add: e.Op(kI32Add), e.Wrap(); break;
                    case TPairOp::Subtract: e.Op(kI32Sub), e.Wrap(); break;
                    case TPairOp::Multiply: e.Op(kI32Mul), e.Wrap(); break;
                    case TPairOp::Divide: e.Op(kI32DivU); break;
                    case TPairOp::Remainder: e.Op(kI32RemU); break;
                    case TPairOp::Greater: e.Op(kI32GtU); break;
                    case TPairOp::Equal: e.Op(kI32Eq); break;
                }
                cells.Push();
            }
            break;
        case TFastOp::CountCells:
            // (top - bottom) / 2 where the round found them, and what it pushed since.
            e.Get(kTop), e.Get(kBottom), e.Op(kI32Sub), e.I32(1), e.Op(kI32ShrU);
            e.I32(cells.Depth()), e.Op(kI32Add), e.Wrap();
            cells.Push();
            break;
        case TFastOp::TopToBottom:
            // At the bottom, in memory: the model goes there first.
            cells.Flush(true);
            e.Get(kBottom), e.Get(kStore), e.Op(kI32Eq), bail();
            e.Add(kBottom, -1), e.Add(kTop, -1);
            e.Get(kBottom), e.Get(kTop), e.Mem(kI32Load16U, 1, 0), e.Mem(kI32Store16, 1, 0);
            break;
        case TFastOp::BottomToTop: {
            // As BottomToTopOn has it: one cell stays, two swap in place,
            // more move up by one. kA holds the count in bytes.
            constexpr int64_t kSwapBytes = kBottomToTopSwapCells * int64_t{sizeof(Cell)};
            cells.Flush(true);
            e.Get(kTop), e.Get(kBottom), e.Op(kI32Sub), e.Set(kA);
            e.Get(kA), e.I32(kSwapBytes), e.Op(kI32GtU);
            e.Op(kIf), e.Op(kVoid);
            e.Get(kTop), e.Get(kBottom), e.Mem(kI32Load16U, 1, 0), e.Mem(kI32Store16, 1, 0);
            e.Add(kTop, 1), e.Add(kBottom, 1);
            e.Op(kElse);
            e.Get(kA), e.I32(kSwapBytes), e.Op(kI32Eq);
            e.Op(kIf), e.Op(kVoid);
            e.Get(kBottom), e.Mem(kI32Load16U, 1, 0), e.Set(kA);
            e.Get(kBottom), e.Get(kBottom), e.Mem(kI32Load16U, 1, 2), e.Mem(kI32Store16, 1, 0);
            e.Get(kBottom), e.Get(kA), e.Mem(kI32Store16, 1, 2);
            e.Op(kEnd);
            e.Op(kEnd);
            break;
        }
        DUOSTACK_WASM_LEFT_OPS: break;  // Takes() has refused the loop
    }
}
#undef DUOSTACK_WASM_LEFT_OPS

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
    // The body: one block of slots the function runs, ending at the
    // closing bracket, its steps all counted on entering it.
    const TSlot& first = slots[open + 1];
    int steps = 0;
    for (int64_t p = open + 1;; p += slots[p].length) {
        const TSlot& s = slots[p];
        if (s.gen != gen || (p > open + 1 && s.next == TFastOp::Entry)) return {};
        steps += s.steps;
        if (p == close) break;
        if (!Takes(s.op) || p + s.length > close) return {};
    }
    if (steps != first.blockSteps) return {};

    // A round that leaves the stack's top where it found it and keeps off
    // the bottom keeps the cells it touches in locals from round to round
    // (held), in memory again only when the rounds end; else each round
    // loads what it reads and stores what it changed.
    bool moves = false;
    TEmitter scratch;
    TCells trial(scratch, kValues);
    for (int64_t p = open + 1; p < close; p += slots[p].length) {
        moves = moves || slots[p].op == TFastOp::TopToBottom || slots[p].op == TFastOp::BottomToTop;
        Lower(scratch, trial, slots[p], 0);
    }
    trial.Top();
    // Back where it started, every cell the round touched is one it holds
    // at its end, below the top it found (so among those it checks for).
    std::vector<std::pair<int, uint32_t>> held;
    if (!moves && trial.Depth() == 0) {
        for (const int i : trial.Held())
            held.emplace_back(i, kValues + static_cast<uint32_t>(held.size()));
    }
    const bool holds = !held.empty();

    TEmitter e;
    const auto storeHeld = [&] {
        for (const auto& [i, local] : held)
            e.Address(kTop, i), e.Get(local), e.Mem(kI32Store16, 1, 0);
    };
    const auto load = [&](uint8_t op, uint32_t align, size_t offset, uint32_t local) {
        e.Get(kState), e.Mem(op, align, static_cast<uint32_t>(offset)), e.Set(local);
    };
    load(kI32Load, 2, offsetof(TWasmLoopState, top), kTop);
    load(kI32Load, 2, offsetof(TWasmLoopState, bottom), kBottom);
    load(kI32Load, 2, offsetof(TWasmLoopState, limit), kLimit);
    load(kI32Load, 2, offsetof(TWasmLoopState, store), kStore);
    load(kI64Load, 3, offsetof(TWasmLoopState, steps), kSteps);
    load(kI64Load, 3, offsetof(TWasmLoopState, stepLimit), kStepLimit);
    // The rounds: a loop (label 0 in its body) in the block the exits leave.
    e.Op(kBlock), e.Op(kVoid);

    // Entering the body's block: cells, room and steps, as the fast loop
    // checks. Held, only the steps change from round to round.
    const auto checkSteps = [&](bool store, uint32_t out) {
        e.Get(kSteps), e.I64(first.blockSteps), e.Op(kI64Add), e.Get(kStepLimit), e.Op(kI64GtU);
        e.ExitIf(
            TWasmExit::CheckFailed, 0,
            [&] {
                if (store) storeHeld();
            },
            out);
    };
    const auto checkStack = [&](uint32_t out) {
        const auto fails = [&] {
            e.ExitIf(
                TWasmExit::CheckFailed, 0, [] {}, out);
        };
        e.Get(kTop), e.Get(kBottom), e.Op(kI32Sub), e.I32(2 * first.need), e.Op(kI32LtS), fails();
        e.Get(kLimit), e.Get(kTop), e.Op(kI32Sub), e.I32(2 * first.room), e.Op(kI32LtS), fails();
    };
    if (holds) {
        checkStack(0);
        checkSteps(false, 0);
        for (const auto& [i, local] : held)
            e.Address(kTop, i), e.Mem(kI32Load16U, 1, 0), e.Set(local);
    }
    e.Op(kLoop), e.Op(kVoid);
    if (!holds) {
        checkStack(1);
        checkSteps(false, 1);
    }
    e.Get(kSteps), e.I64(first.blockSteps), e.Op(kI64Add), e.Set(kSteps);

    TCells cells(e, kValues + static_cast<uint32_t>(held.size()));
    cells.Hold(held);
    for (int64_t p = open + 1; p < close; p += slots[p].length) {
        Lower(e, cells, slots[p], static_cast<int32_t>(p - open));
    }
    // The closing bracket: the round's cells to their locals or to memory,
    // then done unless it jumps back.
    uint32_t top = cells.Top();
    if (holds) {
        // All at once: a value may have moved from one held cell to another.
        for (const auto& [i, local] : held) e.Get(cells.Read(i));
        for (auto it = held.rbegin(); it != held.rend(); ++it) e.Set(it->second);
        for (const auto& [i, local] : held) {
            if (i == -1) top = local;
        }
    } else {
        cells.Flush(true);
    }
    e.Get(top);
    if (closer.op == TFastOp::WhileClose) e.Op(kI32Eqz);
    e.ExitIf(TWasmExit::LoopDone, 0, [&] { storeHeld(); });
    // The jump back, and its partner's re-run step when it fits.
    e.Get(kSteps), e.Get(kStepLimit), e.Op(kI64GeU);
    e.ExitIf(TWasmExit::AtPartner, 0, [&] { storeHeld(); });
    e.Get(kSteps), e.I64(1), e.Op(kI64Add), e.Set(kSteps);
    if (holds) checkSteps(true, 1);
    e.Op(kBr), e.U(0);
    e.Op(kEnd);  // loop
    e.Op(kEnd);  // block
    e.Get(kState), e.Get(kTop), e.Mem(kI32Store, 2, offsetof(TWasmLoopState, top));
    e.Get(kState), e.Get(kBottom), e.Mem(kI32Store, 2, offsetof(TWasmLoopState, bottom));
    e.Get(kState), e.Get(kSteps), e.Mem(kI64Store, 3, offsetof(TWasmLoopState, steps));
    e.Get(kExit);
    e.Op(kEnd);

    // The module around the function.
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
    // Locals after the parameter: 4 i32 (the ends, limit, store), 2 i64
    // (steps and their limit), then the exit, the scratch and the values.
    TEmitter body;
    body.U(3), body.U(4), body.Op(kI32), body.U(2), body.Op(kI64),
        body.U(cells.NextLocal() - kExit), body.Op(kI32);
    body.code.insert(body.code.end(), e.code.begin(), e.code.end());
    TEmitter bodies;
    bodies.U(1), bodies.U(body.code.size());
    bodies.code.insert(bodies.code.end(), body.code.begin(), body.code.end());
    section(10, bodies.code);
    return m.code;
}

std::unique_ptr<TWasmLoops> TWasmLoops::Create() {
    // Where the native tier lowers regions to WebAssembly, it takes these
    // loops too.
#if DUOSTACK_WASM_LOOPS && !defined(DUOSTACK_WASM_REGIONS)
    return std::unique_ptr<TWasmLoops>(new TWasmLoops());
#else
    return nullptr;
#endif
}

TWasmLoops::TLoop* TWasmLoops::Find(const TCompiledForm* form, int64_t close) {
    const auto it = _loops.find(TFormPosition{form, close});
    if (it == _loops.end() || it->second.gen != form->Generation()) return nullptr;
    return &it->second;
}

TWasmLoops::TLoop* TWasmLoops::Compile(const TCompiledForm& form, int64_t open, int64_t close) {
#if DUOSTACK_WASM_LOOPS
    const std::vector<uint8_t> module = EmitWasmLoop(form, open, close);
    if (module.empty()) return nullptr;
    const TFormPosition key{&form, close};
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
    const int32_t reused = index;
    index = duostack_install_wasm_loop(module.data(), module.size(), index);
    if (index == 0) {
        if (reused != 0 && _loops.find(key) == _loops.end()) _free.push_back(reused);
        return nullptr;
    }
    ++_compiles;
    TLoop& loop = _loops[key];
    loop = TLoop{form.Generation(), index};
    return &loop;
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
