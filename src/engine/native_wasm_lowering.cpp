// A region plan lowered to WebAssembly (native_wasm.h). The same walk of the
// plan as the x86-64 backend's, over a simpler model: every cell in memory
// at every instruction, so each command reads and writes its cells there and
// every way out needs only the ends, the steps and what the contract adds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/text.h"
#include "engine/native.h"
#include "engine/native_region.h"
#include "engine/native_wasm.h"
#include "engine/native_wasm_encoding.h"

namespace duostack {

namespace {

using namespace wasm;

static_assert(sizeof(void*) == 4, "the region backend writes wasm32 addresses");
static_assert(sizeof(TStop) == 1 && sizeof(TExitKind) == 4 && sizeof(size_t) == 4);

// ---- Calls out into C++ -------------------------------------------------
// One signature for all, (state, a, b) -> i32, so one type serves every
// call_indirect.

uint32_t ApplyDefinitions(TNativeState* state, uint32_t made, uint32_t count) {
    const auto* defs = reinterpret_cast<const TDependency*>(static_cast<uintptr_t>(made));
    for (uint32_t k = 0; k < count; ++k) state->machine->DefineMacro(defs[k].name, defs[k].body);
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
constexpr int32_t kReadWaits = -1;
uint32_t ReadLine(TNativeState* state, uint32_t number, uint32_t) {
    TConsole& console = *state->console;
    Text& line = state->machine->LineBuffer();
    const TLineStatus read = console.TryInputLine(TextView(), line);
    const auto stop = [](TStop s) { return static_cast<uint32_t>(-2 - static_cast<int32_t>(s)); };
    if (console.WriteFailed()) return stop(TStop::OutputFailed);
    switch (read) {
        case TLineStatus::Line: break;
        case TLineStatus::Ended: return stop(TStop::InputEnded);
        case TLineStatus::TooLong: return stop(TStop::OutOfMemory);
        case TLineStatus::Pending: return static_cast<uint32_t>(kReadWaits);
    }
    return number != 0 ? static_cast<uint32_t>(ParseInt(line) & 255)
                       : static_cast<uint32_t>(static_cast<Cell>(FirstCode(line)));
}

// Room for a cell at an end of stack i, made through the stack as the
// interpreter makes it; 0 when there is none.
uint32_t ReserveCell(TNativeState* state, uint32_t i, uint32_t atTop) {
    TCellStack& stack = *state->stacks[i];
    stack.SetEnds(state->bottom[i], state->top[i]);
    const bool made = atTop != 0 ? stack.ReserveTop() : stack.ReserveBottom();
    const TCellStack::TSpan span = stack.Span();
    state->store[i] = span.store;
    state->limit[i] = span.limit;
    state->bottom[i] = span.bottom;
    state->top[i] = span.end;
    return made ? 1 : 0;
}

using THelper = uint32_t (*)(TNativeState*, uint32_t, uint32_t);
int64_t TableIndex(THelper helper) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(helper)); }
int64_t Address(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// The module's types.
enum : uint32_t { kRootType, kFunctionType, kHelperType };

// Locals: the state and the nesting of calls (the parameters of a
// function; in the root the nesting is a local at 0), the stacks' ends and
// limits, scratch values, the step count, its limit and a scratch i64;
// then one per value the model makes.
enum : uint32_t {
    kState,
    kLevel,
    kTop0,
    kBottom0,
    kTop1,
    kBottom1,
    kLimit0,
    kStore0,
    kLimit1,
    kStore1,
    kA,
    kV,
    kC,
    kD,
    kSteps,
    kStepLimit,
    kX,
    kValues,
};
constexpr uint32_t kFixedI32 = kSteps - kTop0;  // after the parameters of a function

uint32_t TopOf(int i) { return i == 0 ? kTop0 : kTop1; }
uint32_t BottomOf(int i) { return i == 0 ? kBottom0 : kBottom1; }
uint32_t LimitOf(int i) { return i == 0 ? kLimit0 : kLimit1; }
uint32_t StoreOf(int i) { return i == 0 ? kStore0 : kStore1; }
uint32_t StackField(size_t base, int i) {
    return static_cast<uint32_t>(base + static_cast<size_t>(i) * sizeof(Cell*));
}

// A cell of the model: where it is in memory (at its place, not loaded), a
// local holding its value (0 to 65535), or a value known when lowering.
struct TCell {
    enum TKind : uint8_t { Mem, Local, Const };
    TKind kind = Mem;
    uint32_t local = 0;
    Cell value = 0;
};

// A stack as the code has it: its top cells (the top last), `off` cells
// above the Top local. Below them, and for Mem cells, memory holds the
// cells at their places. Canonical: no cells, `off` 0.
struct TStackModel {
    std::vector<TCell> cells;
    int off = 0;
};
struct TModel {
    TStackModel stack[2];
};

// A skip waiting for the next instruction: by the top cell, or by the flag
// in the state (a function that ended on a skip, a skip under a skip).
struct TPending {
    enum TKind : uint8_t { None, Static, Flag };
    TKind kind = None;
    bool ifZero = false;
};

class TLowering {
public:
    TLowering(const TRegion& region, bool plainLineFeeds, int nesting)
        : _region(region), _plainLineFeeds(plainLineFeeds), _nesting(nesting) {}

    std::vector<uint8_t> Module();

private:
    const TContext& Context(int ctx) const { return _region.contexts[static_cast<size_t>(ctx)]; }

    // ---- State and memory
    void LoadState();
    void StoreEnds();
    void LoadEnds();
    void StateI32(size_t offset) { _e.Get(kState), _e.Mem(kI32Load, 2, offset); }
    void Fold();
    void AddSteps(int64_t n);
    void Move(uint32_t local, int cells);
    void ExitReturn();
    void ClearFlag() {
        _e.Get(kState), _e.I32(0), _e.Mem(kI32Store8, 0, offsetof(TNativeState, skip));
    }

    // ---- The model
    uint32_t Fresh() {
        _locals = std::max(_locals, _next + 1);
        return _next++;
    }
    TCell& At(int i, int depth);
    // The address of the cell `k` cells above the Top local of stack i,
    // as base and memarg offset.
    void Place(int i, int k, uint32_t& offset);
    void Value(int i, int depth);
    void LocalOf(int i, int depth);
    void Store(const TCell& cell, int i, int k);
    TCell Take(int i);
    void PushModel(int i, TCell cell) {
        _model.stack[i].cells.push_back(cell);
        ++_model.stack[i].off;
    }
    TCell NewValue() {
        const uint32_t local = Fresh();
        _e.Set(local);
        return {TCell::Local, local, 0};
    }
    void WriteOut(const TModel& model, int i);
    void EmitCanonical(const TModel& model);
    void Canonicalize();
    void CanonicalStack(int i);

    // ---- Exits
    void Exit(TExitKind kind, int ctx, int64_t pos, int64_t steps, TStop stop = TStop::End,
              bool stopSet = false);
    void ExitIfTrue(TExitKind kind, int ctx, int64_t pos, int64_t steps, TStop stop = TStop::End);
    std::vector<const TContext*> InlineChain(int ctx) const;
    void StoreFrames(const std::vector<const TContext*>& chain);
    void StoreFrame(size_t k, int64_t position, TMacroId macro, uint8_t invoker);
    void CallHelper(THelper helper);

    // ---- Check points and room
    void ArriveAtPoint(int point, int ctx, int64_t pos);
    void Checks(int point, int ctx, int64_t pos, bool round = false);
    using TCanon = std::vector<uint32_t>;  // per stack, the locals of its cached cells, deepest first
    void LoadCachedCells(int point, TCanon canon[2]);
    void RoundEnd(int point, const TCanon canon[2]);
    void EnsureRoom(int i);
    void Push(int i, TCell cell);

    // ---- Control
    void Root();
    void Function(int f);
    void Items(const std::vector<TItem>& items);
    void SkipTaken();
    void TopTest(bool ifZero);
    void UnderSkip(const TItem& item);
    void Item(const TItem& item);
    void LeavesLoop(TOp op);
    void LoopItem(const TItem& loop, bool underSkip);
    void CallItem(const TItem& call, bool underSkip);
    void CallBody(const TItem& call);

    // ---- Commands and input, output
    void Command(const TItem& item);
    void MissingCells(const TItem& item);
    void BottomToTop(bool byCount);
    void TopToBottom();
    void TopValue(TTopOp op, uint32_t v);
    void Pair(const TItem& item, TPairOp op);
    void Write(const TItem& item, bool number);
    void Quote(const TItem& item);
    void Read(const TItem& item);

    const TRegion& _region;
    const bool _plainLineFeeds;
    const int _nesting;
    TCode _e;
    uint32_t _next = kValues;
    uint32_t _floor = kValues;  // the first local a canonical point frees
    bool _failed = false;       // a cached loop's round left the stacks in another shape
    uint32_t _locals = kValues;  // one past the last local the function uses
    bool _inRoot = true;
    int _cur = 0;
    int64_t _steps = 0;  // counted since the steps local was last brought up to date
    int _table = 0;
    int _segment = 0;
    const TItem* _item = nullptr;
    TPending _pending;
    TModel _model;
    // Per stack, model cells above the Top local known to have room since
    // the last check point or canonical state: a push no higher needs no
    // check.
    int _knownRise[2] = {0, 0};
    static constexpr int kNoRoomKnown = -(1 << 20);
};

// ---- State and memory ------------------------------------------------

void TLowering::LoadState() {
    LoadEnds();
    _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, stepLimit)), _e.Set(kStepLimit);
}
void TLowering::LoadEnds() {
    for (int i = 0; i < 2; ++i) {
        StateI32(StackField(offsetof(TNativeState, top), i)), _e.Set(TopOf(i));
        StateI32(StackField(offsetof(TNativeState, bottom), i)), _e.Set(BottomOf(i));
        StateI32(StackField(offsetof(TNativeState, limit), i)), _e.Set(LimitOf(i));
        StateI32(StackField(offsetof(TNativeState, store), i)), _e.Set(StoreOf(i));
    }
    _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, steps)), _e.Set(kSteps);
}
void TLowering::StoreEnds() {
    for (int i = 0; i < 2; ++i) {
        _e.Get(kState), _e.Get(TopOf(i));
        _e.Mem(kI32Store, 2, StackField(offsetof(TNativeState, top), i));
        _e.Get(kState), _e.Get(BottomOf(i));
        _e.Mem(kI32Store, 2, StackField(offsetof(TNativeState, bottom), i));
    }
    _e.Get(kState), _e.Get(kSteps), _e.Mem(kI64Store, 3, offsetof(TNativeState, steps));
}
void TLowering::AddSteps(int64_t n) {
    if (n != 0) _e.Get(kSteps), _e.I64(n), _e.Op(kI64Add), _e.Set(kSteps);
}
void TLowering::Fold() {
    AddSteps(_steps);
    _steps = 0;
}
void TLowering::Move(uint32_t local, int cells) {
    _e.Get(local), _e.I32(2 * cells), _e.Op(kI32Add), _e.Set(local);
}
// Out of the function the code is in, its exit written.
void TLowering::ExitReturn() {
    if (!_inRoot) _e.I32(1);
    _e.Op(kReturn);
}

// ---- The model -------------------------------------------------------------

TCell& TLowering::At(int i, int depth) {
    std::vector<TCell>& cells = _model.stack[i].cells;
    while (static_cast<int>(cells.size()) <= depth) cells.insert(cells.begin(), TCell{});
    return cells[cells.size() - 1 - static_cast<size_t>(depth)];
}
void TLowering::Place(int i, int k, uint32_t& offset) {
    _e.Get(TopOf(i));
    if (k >= 0) {
        offset = static_cast<uint32_t>(2 * k);
    } else {
        _e.I32(-2 * k), _e.Op(kI32Sub);
        offset = 0;
    }
}
// The value of cell `depth` of stack i onto the operand stack.
void TLowering::Value(int i, int depth) {
    const TCell cell = At(i, depth);
    switch (cell.kind) {
        case TCell::Local: _e.Get(cell.local); return;
        case TCell::Const: _e.I32(cell.value); return;
        case TCell::Mem: {
            uint32_t offset = 0;
            Place(i, _model.stack[i].off - 1 - depth, offset);
            _e.Mem(kI32Load16U, 1, offset);
            return;
        }
    }
}
// Cell `depth` of stack i into a local, where it is in memory, so that it
// may move.
void TLowering::LocalOf(int i, int depth) {
    if (At(i, depth).kind != TCell::Mem) return;
    Value(i, depth);
    At(i, depth) = NewValue();
}
// A cell into memory, `k` cells above the Top local.
void TLowering::Store(const TCell& cell, int i, int k) {
    if (cell.kind == TCell::Mem) return;
    uint32_t offset = 0;
    Place(i, k, offset);
    if (cell.kind == TCell::Local) {
        _e.Get(cell.local);
    } else {
        _e.I32(cell.value);
    }
    _e.Mem(kI32Store16, 1, offset);
}
TCell TLowering::Take(int i) {
    At(i, 0);
    TStackModel& s = _model.stack[i];
    const TCell cell = s.cells.back();
    s.cells.pop_back();
    --s.off;
    return cell;
}
// The cells of stack i in `model` to memory, the Top local left as it is.
void TLowering::WriteOut(const TModel& model, int i) {
    const TStackModel& s = model.stack[i];
    const int size = static_cast<int>(s.cells.size());
    for (int x = 0; x < size; ++x) Store(s.cells[static_cast<size_t>(x)], i, s.off - size + x);
}
// Code that makes `model` canonical: every cell in memory, the tops where
// the cells end.
void TLowering::EmitCanonical(const TModel& model) {
    for (int i = 0; i < 2; ++i) {
        WriteOut(model, i);
        if (model.stack[i].off != 0) Move(TopOf(i), model.stack[i].off);
    }
}
// Canonical, no local holds a cell: the model's locals are free again (a
// smaller frame lets recursion nest deeper).
void TLowering::Canonicalize() {
    EmitCanonical(_model);
    _model = TModel{};
    _knownRise[0] = _knownRise[1] = 0;
    _next = _floor;
}
void TLowering::CanonicalStack(int i) {
    WriteOut(_model, i);
    if (_model.stack[i].off != 0) Move(TopOf(i), _model.stack[i].off);
    _model.stack[i] = TStackModel{};
    _knownRise[i] = 0;
}

// ---- Exits -------------------------------------------------------------

void TLowering::Exit(TExitKind kind, int ctx, int64_t pos, int64_t steps, TStop stop,
                     bool stopSet) {
    EmitCanonical(_model);
    AddSteps(steps);
    StoreEnds();
    const std::vector<TDependency>& made = _region.tables[static_cast<size_t>(_table)];
    if (!made.empty()) {
        _e.Get(kState), _e.I32(Address(made.data())), _e.I32(static_cast<int64_t>(made.size()));
        CallHelper(&ApplyDefinitions);
        _e.Op(kDrop);
    }
    // The frames of the bodies inlined around the exit.
    const std::vector<const TContext*> chain = InlineChain(ctx);
    if (!chain.empty()) {
        StoreFrames(chain);
        _e.Get(kState), _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, depth));
        _e.I64(static_cast<int64_t>(chain.size())), _e.Op(kI64Add);
        _e.Mem(kI64Store, 3, offsetof(TNativeState, depth));
    }
    _e.Get(kState), _e.I64(pos), _e.Mem(kI64Store, 3, offsetof(TNativeState, exitPos));
    _e.Get(kState), _e.I32(Context(ctx).macro);
    _e.Mem(kI32Store, 2, offsetof(TNativeState, exitMacro));
    _e.Get(kState), _e.I32(static_cast<int64_t>(kind));
    _e.Mem(kI32Store, 2, offsetof(TNativeState, exitKind));
    if (!stopSet) {
        _e.Get(kState), _e.I32(static_cast<int64_t>(stop));
        _e.Mem(kI32Store8, 0, offsetof(TNativeState, stop));
    }
    _e.Get(kState), _e.I32(_cur), _e.Mem(kI32Store8, 0, offsetof(TNativeState, switched));
    ExitReturn();
}
// Leaves by `kind` when the i32 on the operand stack is not 0.
void TLowering::ExitIfTrue(TExitKind kind, int ctx, int64_t pos, int64_t steps, TStop stop) {
    _e.Open(kIf);
    Exit(kind, ctx, pos, steps, stop);
    _e.Close();
}

std::vector<const TContext*> TLowering::InlineChain(int ctx) const {
    std::vector<const TContext*> chain;
    for (int k = ctx; Context(k).parent >= 0; k = Context(k).parent) {
        chain.insert(chain.begin(), &Context(k));
    }
    return chain;
}
// The frame k above the state's depth; kA holds the frame store's address
// at that depth once StoreFrames has set it.
void TLowering::StoreFrame(size_t k, int64_t position, TMacroId macro, uint8_t invoker) {
    const size_t at = k * sizeof(TFrame);
    _e.Get(kA), _e.I64(position), _e.Mem(kI64Store, 3, at + offsetof(TFrame, position));
    _e.Get(kA), _e.I32(macro), _e.Mem(kI32Store16, 1, at + offsetof(TFrame, macro));
    _e.Get(kA), _e.I32(invoker), _e.Mem(kI32Store8, 0, at + offsetof(TFrame, invoker));
    _e.Get(kA), _e.I32(0), _e.Mem(kI32Store, 2, at + offsetof(TFrame, resume));
}
void TLowering::StoreFrames(const std::vector<const TContext*>& chain) {
    StateI32(offsetof(TNativeState, frames));
    _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, depth)), _e.Op(kI32WrapI64);
    _e.I32(sizeof(TFrame)), _e.Op(kI32Mul), _e.Op(kI32Add), _e.Set(kA);
    for (size_t k = 0; k < chain.size(); ++k) {
        const TContext& inner = *chain[k];
        StoreFrame(k, inner.callAt, Context(inner.parent).macro, inner.invoker);
    }
}
void TLowering::CallHelper(THelper helper) {
    _e.I32(TableIndex(helper));
    _e.Op(kCallIndirect), _e.U(kHelperType), _e.U(0);
}

// ---- Check points and room -----------------------------------------------

void TLowering::ArriveAtPoint(int point, int ctx, int64_t pos) {
    Canonicalize();
    Fold();
    Checks(point, ctx, pos);
    _segment = point;
}

// The checks of a check point on the canonical state, all in one test: any
// failing leaves before the instruction at (ctx, pos).
// At a cached loop's back edge (`round`) only what a round can use up.
void TLowering::Checks(int point, int ctx, int64_t pos, bool round) {
    const TSegment& p = _region.points[static_cast<size_t>(point)];
    bool any = false;
    const auto orIn = [&] {
        if (any) _e.Op(kI32Or);
        any = true;
    };
    const auto count = [&](int i) { _e.Get(TopOf(i)), _e.Get(BottomOf(i)), _e.Op(kI32Sub); };
    for (int i = 0; i < 2; ++i) {
        const bool need = !round || p.countLo[i] < 0;
        const bool fall = !round || p.bottomLo[i] < 0;
        const bool exact = p.exactUsed[i] && (!round || p.countLo[i] != 0 || p.countHi[i] != 0);
        if (exact) count(i), _e.I32(2 * p.exact[i]), _e.Op(kI32Ne), orIn();
        if (p.need[i] > 0 && need && (!exact || p.need[i] > p.exact[i])) {
            count(i), _e.I32(2 * p.need[i]), _e.Op(kI32LtS), orIn();
        }
        if (p.rise[i] > 0 && !round) {
            _e.Get(TopOf(i)), _e.I32(2 * p.rise[i]), _e.Op(kI32Add), _e.Get(LimitOf(i));
            _e.Op(kI32GtU), orIn();
        }
        if (p.fall[i] < 0 && fall) {
            _e.Get(BottomOf(i)), _e.I32(-2 * p.fall[i]), _e.Op(kI32Sub), _e.Get(StoreOf(i));
            _e.Op(kI32LtU), orIn();
        }
    }
    _e.Get(kSteps), _e.I64(p.steps), _e.Op(kI64Add), _e.Get(kStepLimit), _e.Op(kI64GtU), orIn();
    ExitIfTrue(TExitKind::CheckFailed, ctx, pos, 0);
}

// ---- Cached loops ----------------------------------------------------------
// A loop whose round is one segment keeps the top cells of each stack its
// rounds leave where they found them in the same locals from round to
// round; only a round's end puts the model's cells back into them.

void TLowering::LoadCachedCells(int point, TCanon canon[2]) {
    const TSegment& p = _region.points[static_cast<size_t>(point)];
    for (int i = 0; i < 2; ++i) {
        for (int d = p.deep[i] - 1; d >= 0; --d) {
            Value(i, d);
            const uint32_t local = Fresh();
            _e.Set(local);
            canon[i].push_back(local);
        }
        _model.stack[i].cells.clear();
        for (const uint32_t local : canon[i]) {
            _model.stack[i].cells.push_back(TCell{TCell::Local, local, 0});
        }
    }
    _floor = _next;
}
// The model as the head wants it for the next round: a drifting stack's
// cells in memory, the kept cells in their locals (all read first, then
// all set, since a value may move from one kept cell to another).
void TLowering::RoundEnd(int point, const TCanon canon[2]) {
    const TSegment& p = _region.points[static_cast<size_t>(point)];
    if (!p.cached) {
        Canonicalize();
        return;
    }
    for (int i = 0; i < 2; ++i) {
        if (p.drifts[i]) CanonicalStack(i);
    }
    for (int i = 0; i < 2; ++i) {
        const TStackModel& s = _model.stack[i];
        if (s.off != 0 || s.cells.size() > canon[i].size()) {
            _failed = true;
            return;
        }
    }
    for (int i = 0; i < 2; ++i) {
        for (size_t x = 0; x < canon[i].size(); ++x) Value(i, static_cast<int>(canon[i].size() - 1 - x));
    }
    for (int i = 1; i >= 0; --i) {
        for (size_t x = canon[i].size(); x-- > 0;) _e.Set(canon[i][x]);
    }
    for (int i = 0; i < 2; ++i) {
        _model.stack[i].cells.clear();
        for (const uint32_t local : canon[i]) {
            _model.stack[i].cells.push_back(TCell{TCell::Local, local, 0});
        }
    }
    _knownRise[0] = _knownRise[1] = 0;
    _next = _floor;
}

// Room for a cell pushed onto stack i where the segment does not check it,
// made by the stack as the interpreter's push would, the model's cells in
// memory for it and staying in the model; none at all stops the run at the
// instruction, which counts.
void TLowering::EnsureRoom(int i) {
    const TSegment& p = _region.points[static_cast<size_t>(_segment)];
    if (!p.riseByStep[i]) return;
    const int off = _model.stack[i].off;
    if (off + 1 <= _knownRise[i]) return;
    _knownRise[i] = off + 1;
    _e.Get(TopOf(i)), _e.I32(2 * (off + 1)), _e.Op(kI32Add), _e.Get(LimitOf(i)), _e.Op(kI32GtU);
    _e.Open(kIf);
    WriteOut(_model, i);
    _e.Get(kState), _e.Get(TopOf(i)), _e.I32(2 * off), _e.Op(kI32Add);
    _e.Mem(kI32Store, 2, StackField(offsetof(TNativeState, top), i));
    _e.Get(kState), _e.Get(BottomOf(i));
    _e.Mem(kI32Store, 2, StackField(offsetof(TNativeState, bottom), i));
    _e.Get(kState), _e.I32(i), _e.I32(1);
    CallHelper(&ReserveCell);
    _e.Set(kA);
    StateI32(StackField(offsetof(TNativeState, top), i));
    _e.I32(2 * off), _e.Op(kI32Sub), _e.Set(TopOf(i));
    StateI32(StackField(offsetof(TNativeState, bottom), i)), _e.Set(BottomOf(i));
    StateI32(StackField(offsetof(TNativeState, limit), i)), _e.Set(LimitOf(i));
    StateI32(StackField(offsetof(TNativeState, store), i)), _e.Set(StoreOf(i));
    _e.Get(kA), _e.Op(kI32Eqz);
    ExitIfTrue(TExitKind::Stopped, _item->context, _item->pos, _steps + 1, TStop::OutOfMemory);
    _e.Close();
}
void TLowering::Push(int i, TCell cell) {
    EnsureRoom(i);
    PushModel(i, cell);
}

// ---- Control ---------------------------------------------------------------

void TLowering::Root() {
    const TItem& root = _region.root;
    const int ctx = root.context;
    _inRoot = true;
    _cur = 0;
    LoadState();
    ClearFlag();
    // Entered with the opening bracket counted: the checks of the first round.
    ArriveAtPoint(root.head, ctx, root.pos + 1);
    const TSegment& head = _region.points[static_cast<size_t>(root.head)];
    TCanon canon[2];
    if (head.cached) LoadCachedCells(root.head, canon);
    const int round = _e.Open(kLoop);
    Items(root.body);
    _table = root.table;  // a round leaves the table as it found it
    if (_pending.kind != TPending::None) {
        // The closing bracket skipped: the loop is done, that step untaken.
        SkipTaken();
        _e.Open(kIf);
        ClearFlag();
        Exit(TExitKind::LoopDone, ctx, root.closePos + 1, _steps);
        _e.Close();
    }
    LeavesLoop(root.closeOp);
    ExitIfTrue(TExitKind::LoopDone, ctx, root.closePos + 1, _steps + 1);
    // Round again: the closing bracket and the opening one counted.
    _steps += 2;
    RoundEnd(root.head, canon);
    Fold();
    Checks(root.head, ctx, root.pos + 1, head.cached);
    _segment = root.head;
    _e.Br(round);
    _e.Close();
}

void TLowering::Function(int f) {
    const TFunction& fn = _region.functions[static_cast<size_t>(f)];
    _inRoot = false;
    _cur = fn.cur;
    _steps = 0;
    _pending = {};
    _table = fn.table;
    _model = TModel{};
    LoadState();
    ArriveAtPoint(fn.entry, fn.context, 0);
    Items(fn.body);
    _table = fn.table;
    // A skip the body's last instruction left: for the caller's next.
    if (_pending.kind == TPending::Static) {
        _e.Get(kState);
        TopTest(_pending.ifZero);
        _e.Mem(kI32Store8, 0, offsetof(TNativeState, skip));
    }
    _pending = {};
    Canonicalize();
    Fold();
    StoreEnds();
    _e.Get(kState), _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, depth));
    _e.I64(1), _e.Op(kI64Sub), _e.Mem(kI64Store, 3, offsetof(TNativeState, depth));
    _e.I32(0);
}

void TLowering::Items(const std::vector<TItem>& items) {
    for (const TItem& item : items) {
        _table = item.table;
        if (_pending.kind == TPending::None) {
            Item(item);
        } else {
            UnderSkip(item);
        }
    }
}

// 1 when the pending skip is taken, else 0; the skip is no longer pending.
// A taken branch clears the state's flag (it is 0 already for a skip by
// the top cell).
void TLowering::SkipTaken() {
    const TPending p = _pending;
    _pending = {};
    if (p.kind == TPending::Flag) {
        _e.Get(kState), _e.Mem(kI32Load8U, 0, offsetof(TNativeState, skip));
    } else {
        TopTest(p.ifZero);
    }
}
// 1 when the active stack's top is 0 (`ifZero`), or is not.
void TLowering::TopTest(bool ifZero) {
    Value(_cur, 0);
    if (ifZero) {
        _e.Op(kI32Eqz);
    } else {
        _e.I32(0), _e.Op(kI32Ne);
    }
}

// An item under a pending skip: it runs only when the skip is not taken.
// Both ways meet canonical.
void TLowering::UnderSkip(const TItem& item) {
    switch (item.kind) {
        case TItemKind::Loop: LoopItem(item, true); return;
        case TItemKind::Call: CallItem(item, true); return;
        default: break;
    }
    SkipTaken();
    Canonicalize();
    Fold();
    _e.Open(kIf);
    ClearFlag();
    _e.Else();
    if (item.kind == TItemKind::Skip) {
        // Run, it leaves a skip for the next; skipped, none: the next one
        // decides by the flag.
        AddSteps(1);
        _e.Get(kState);
        TopTest(AsSkip(item.op) == TSkipOp::SkipIfZero);
        _e.Mem(kI32Store8, 0, offsetof(TNativeState, skip));
    } else {
        Item(item);
        if (_pending.kind == TPending::Static) {
            // A body that ends on a skip: by the flag either way.
            _e.Get(kState);
            TopTest(_pending.ifZero);
            _e.Mem(kI32Store8, 0, offsetof(TNativeState, skip));
        }
        Canonicalize();
        Fold();
    }
    _e.Close();
    if (item.kind == TItemKind::Skip || _pending.kind == TPending::Static) {
        _pending = {TPending::Flag, false};
    }
}

void TLowering::Item(const TItem& item) {
    _item = &item;
    switch (item.kind) {
        case TItemKind::Command:
            Command(item);
            ++_steps;
            return;
        case TItemKind::Skip:
            At(_cur, 0);
            ++_steps;
            _pending = {TPending::Static, item.op == TOp::SkipIfZero};
            return;
        case TItemKind::Read: Read(item); return;
        case TItemKind::Quote: Quote(item); return;
        case TItemKind::Define:
            // The definition is the region's own till it leaves: the exits
            // write the table; here only which was the last, and when.
            ++_steps;
            _e.Get(kState), _e.I32(item.name);
            _e.Mem(kI32Store, 2, offsetof(TNativeState, lastDefined));
            _e.Get(kState), _e.Get(kSteps), _e.I64(_steps), _e.Op(kI64Add);
            _e.Mem(kI64Store, 3, offsetof(TNativeState, lastDefinedStep));
            return;
        case TItemKind::Exit: Exit(TExitKind::Unhandled, item.context, item.pos, _steps); return;
        case TItemKind::Inline:
            ++_steps;  // the macro character
            Items(item.body);
            return;
        case TItemKind::Call: CallItem(item, false); return;
        case TItemKind::Loop: LoopItem(item, false); return;
    }
}

// 1 when the bracket `op` passes on past the loop: "[" and "]" on 0, "("
// and ")" on anything else.
void TLowering::LeavesLoop(TOp op) {
    TopTest(op == TOp::WhileOpen || op == TOp::WhileClose);
}

void TLowering::LoopItem(const TItem& loop, bool underSkip) {
    const int ctx = loop.context;
    if (underSkip) SkipTaken(), _e.Set(kA);
    Canonicalize();
    Fold();
    const int after = _e.Open(kBlock);
    if (underSkip) {
        // Skipped, the opening bracket lets the body run at once.
        _e.Get(kA);
        _e.Open(kIf);
        ClearFlag();
        _e.Else();
        AddSteps(1);
        LeavesLoop(loop.op);
        _e.BrIf(after);
        _e.Close();
    } else {
        AddSteps(1);
        LeavesLoop(loop.op);
        _e.BrIf(after);
    }
    ArriveAtPoint(loop.head, ctx, loop.pos + 1);
    const TSegment& head = _region.points[static_cast<size_t>(loop.head)];
    TCanon canon[2];
    if (head.cached) LoadCachedCells(loop.head, canon);
    const int body = _e.Open(kLoop);
    Items(loop.body);
    _table = loop.table;  // a round leaves the table as it found it
    if (_pending.kind != TPending::None) {
        // The closing bracket skipped: out of the loop, that step untaken.
        SkipTaken();
        _e.Open(kIf);
        ClearFlag();
        EmitCanonical(_model);
        AddSteps(_steps);
        _e.Br(after);
        _e.Close();
    }
    LeavesLoop(loop.closeOp);
    _e.Open(kIf);
    EmitCanonical(_model);
    AddSteps(_steps + 1);
    _e.Br(after);
    _e.Close();
    _steps += 2;
    RoundEnd(loop.head, canon);
    Fold();
    Checks(loop.head, ctx, loop.pos + 1, head.cached);
    _segment = loop.head;
    _e.Br(body);
    _e.Close();  // loop
    _e.Close();  // block
    _steps = 0;
    _model = TModel{};
    _next = _floor = kValues;
    ArriveAtPoint(loop.after, ctx, loop.closePos + 1);
}

void TLowering::CallItem(const TItem& call, bool underSkip) {
    const TFunction& fn = _region.functions[static_cast<size_t>(call.function)];
    if (underSkip) SkipTaken();
    Canonicalize();
    Fold();
    if (underSkip) {
        _e.Open(kIf);
        ClearFlag();
        _e.Else();
        CallBody(call);
        _e.Close();
    } else {
        CallBody(call);
    }
    ArriveAtPoint(call.after, call.context, call.pos + 1);
    if (fn.endsWithSkip) _pending = {TPending::Flag, false};
}

// A call from an inlined body puts the frames of the bodies around it
// below its own, as the interpreter has them, and takes them off again
// when it returns.
void TLowering::CallBody(const TItem& call) {
    const int ctx = call.context;
    const TFunction& fn = _region.functions[static_cast<size_t>(call.function)];
    const std::vector<const TContext*> chain = InlineChain(ctx);
    const int64_t levels = static_cast<int64_t>(chain.size());
    // Room for the frames and the bodies the function inlines, within the
    // nesting limit, and for one more WebAssembly call; else the
    // interpreter makes the call.
    _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, depth));
    _e.I64(levels + 1 + fn.inlined), _e.Op(kI64Add);
    _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, depthLimit));
    _e.Op(kI64GtU);
    _e.Get(kLevel), _e.I32(_nesting), _e.Op(kI32GeU), _e.Op(kI32Or);
    ExitIfTrue(TExitKind::Unhandled, ctx, call.pos, 0);
    AddSteps(1);  // the macro character
    StoreFrames(chain);
    StoreFrame(chain.size(), call.pos, Context(ctx).macro,
               static_cast<uint8_t>(Context(fn.context).macro));
    _e.Get(kState), _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, depth));
    _e.I64(levels + 1), _e.Op(kI64Add), _e.Mem(kI64Store, 3, offsetof(TNativeState, depth));
    StoreEnds();
    _e.Get(kState), _e.Get(kLevel), _e.I32(1), _e.Op(kI32Add);
    _e.Op(kCall), _e.U(1 + static_cast<uint32_t>(call.function));
    // An exit in the function wrote the state: out of this one too.
    _e.Open(kIf);
    ExitReturn();
    _e.Close();
    LoadEnds();
    if (levels != 0) {
        _e.Get(kState), _e.Get(kState), _e.Mem(kI64Load, 3, offsetof(TNativeState, depth));
        _e.I64(levels), _e.Op(kI64Sub), _e.Mem(kI64Store, 3, offsetof(TNativeState, depth));
    }
}

// ---- Commands ------------------------------------------------------------

// Keeps the i32 on the operand stack to a cell's 16 bits.
#define DUOSTACK_WRAP() _e.I32(0xffff), _e.Op(kI32And)

void TLowering::Command(const TItem& item) {
    const TOp op = item.op;
    const int cur = _cur;
    if (item.exact >= 0 && item.exact < ShapeOf(op).need) {
        MissingCells(item);
        return;
    }
    switch (CategoryOf(op)) {
        case TCategory::None: break;
        case TCategory::Push: Push(cur, TCell{TCell::Const, 0, 0}); break;
        case TCategory::Move:
            switch (AsMove(op)) {
                case TMoveOp::Drop: Take(cur); break;
                case TMoveOp::DropSecond: {
                    LocalOf(cur, 0);
                    const TCell top = Take(cur);
                    Take(cur);
                    PushModel(cur, top);
                    break;
                }
                case TMoveOp::Swap:
                    LocalOf(cur, 0), LocalOf(cur, 1);
                    std::swap(At(cur, 0), At(cur, 1));
                    break;
                case TMoveOp::TopToBottom: TopToBottom(); break;
                case TMoveOp::BottomToTop:
                    if (item.exact >= 0 && BottomToTopOn(item.exact) != TBottomToTop::Moves) {
                        // On two cells a swap in place; on fewer nothing.
                        if (BottomToTopOn(item.exact) == TBottomToTop::Swaps) {
                            LocalOf(cur, 0), LocalOf(cur, 1);
                            std::swap(At(cur, 0), At(cur, 1));
                        }
                    } else {
                        BottomToTop(!item.sure);
                    }
                    break;
            }
            break;
        case TCategory::Top: {
            TCell& top = At(cur, 0);
            if (top.kind == TCell::Const) {
                top.value = duostack::TopValue(AsTop(op), top.value);
                break;
            }
            Value(cur, 0);
            const uint32_t v = Fresh();
            _e.Set(v);
            TopValue(AsTop(op), v);
            At(cur, 0) = NewValue();
            break;
        }
        case TCategory::Pair: Pair(item, AsPair(op)); break;
        case TCategory::Count:
            _e.Get(TopOf(cur)), _e.Get(BottomOf(cur)), _e.Op(kI32Sub), _e.I32(1), _e.Op(kI32ShrU);
            if (_model.stack[cur].off != 0) _e.I32(_model.stack[cur].off), _e.Op(kI32Add);
            DUOSTACK_WRAP();
            Push(cur, NewValue());
            break;
        case TCategory::Write:
            switch (AsWrite(op)) {
                case TWriteOp::WriteNumber: Write(item, true); break;
                case TWriteOp::WriteCharacter: Write(item, false); break;
            }
            break;
        case TCategory::Mode: _cur ^= 1; break;
        case TCategory::Copy: {
            TCell top = At(cur, 0);
            if (top.kind == TCell::Mem) {
                Value(cur, 0);
                top = NewValue();
            }
            Push(cur ^ 1, top);
            break;
        }
        // Their own items, never commands: the plan makes none of these.
        case TCategory::Skip:
        case TCategory::Jump:
        case TCategory::Read:
        case TCategory::Define:
        case TCategory::Quote: _e.Op(kUnreachable); break;
    }
}

// A command on a stack the plan knows holds fewer cells than it reads: a
// pair pushes its value alone (a missing top reads as 0), and the others
// leave the stack as it is.
void TLowering::MissingCells(const TItem& item) {
    if (ShapeOf(item.op).shortRule != TShort::Alone) return;
    const TPairOp op = AsPair(item.op);
    if (item.exact == 0 || op == TPairOp::Greater) {
        Push(_cur, TCell{TCell::Const, 0, AloneValue(op, 0)});
        return;
    }
    const TCell top = At(_cur, 0);
    if (top.kind == TCell::Const) {
        Push(_cur, TCell{TCell::Const, 0, AloneValue(op, top.value)});
        return;
    }
    Value(_cur, 0);
    if (op == TPairOp::Equal) _e.Op(kI32Eqz);
    Push(_cur, NewValue());
}

// "$": the top cell becomes the deepest, the room below made with the top
// cell already off the stack (the model's cells to memory for it, and
// staying in the model); none at all stops the run at it, which counts.
void TLowering::TopToBottom() {
    const int cur = _cur;
    LocalOf(cur, 0);
    const TSegment& p = _region.points[static_cast<size_t>(_segment)];
    if (p.fallByStep[cur]) {
        // Room below may be taken from above: no room above is known.
        _knownRise[cur] = kNoRoomKnown;
        const int end = _model.stack[cur].off - 1;
        _e.Get(BottomOf(cur)), _e.Get(StoreOf(cur)), _e.Op(kI32Eq);
        _e.Open(kIf);
        WriteOut(_model, cur);
        _e.Get(kState), _e.Get(TopOf(cur)), _e.I32(2 * end), _e.Op(kI32Add);
        _e.Mem(kI32Store, 2, StackField(offsetof(TNativeState, top), cur));
        _e.Get(kState), _e.Get(BottomOf(cur));
        _e.Mem(kI32Store, 2, StackField(offsetof(TNativeState, bottom), cur));
        _e.Get(kState), _e.I32(cur), _e.I32(0);
        CallHelper(&ReserveCell);
        _e.Set(kA);
        StateI32(StackField(offsetof(TNativeState, top), cur));
        _e.I32(2 * end), _e.Op(kI32Sub), _e.Set(TopOf(cur));
        StateI32(StackField(offsetof(TNativeState, bottom), cur)), _e.Set(BottomOf(cur));
        StateI32(StackField(offsetof(TNativeState, limit), cur)), _e.Set(LimitOf(cur));
        StateI32(StackField(offsetof(TNativeState, store), cur)), _e.Set(StoreOf(cur));
        _e.Get(kA), _e.Op(kI32Eqz);
        ExitIfTrue(TExitKind::Stopped, _item->context, _item->pos, _steps + 1, TStop::OutOfMemory);
        _e.Close();
    }
    const TCell top = Take(cur);
    Move(BottomOf(cur), -1);
    _e.Get(BottomOf(cur));
    if (top.kind == TCell::Const) {
        _e.I32(top.value);
    } else {
        _e.Get(top.local);
    }
    _e.Mem(kI32Store16, 1, 0);
}

// "s": the bottom cell to the top, on the stack in memory. By the count
// where the plan did not make sure of three cells: nothing on one cell or
// none, the two cells swapped in place on two.
void TLowering::BottomToTop(bool byCount) {
    const int cur = _cur;
    if (!byCount && _model.stack[cur].cells.size() <= 2) {
        // Three cells or more (the checks made sure): the bottom one is in
        // memory below every cell a model of at most two holds.
        _e.Get(BottomOf(cur)), _e.Mem(kI32Load16U, 1, 0);
        const TCell bottom = NewValue();
        Move(BottomOf(cur), 1);
        Push(cur, bottom);
        return;
    }
    CanonicalStack(cur);
    const uint32_t bottom = BottomOf(cur);
    constexpr int64_t kSwapBytes = kBottomToTopSwapCells * int64_t{sizeof(Cell)};
    if (byCount) {
        _e.Get(TopOf(cur)), _e.Get(bottom), _e.Op(kI32Sub), _e.Set(kC);
        _e.Get(kC), _e.I32(kSwapBytes), _e.Op(kI32GtU);
        _e.Open(kIf);
    }
    _e.Get(bottom), _e.Mem(kI32Load16U, 1, 0), _e.Set(kV);
    Move(bottom, 1);
    // The push of the bottom cell, whose room the stack may have to make
    // (with the cell off it: put back if it cannot).
    const TSegment& p = _region.points[static_cast<size_t>(_segment)];
    if (p.riseByStep[cur]) {
        _e.Get(TopOf(cur)), _e.I32(2), _e.Op(kI32Add), _e.Get(LimitOf(cur)), _e.Op(kI32GtU);
        _e.Open(kIf);
        StoreEnds();
        _e.Get(kState), _e.I32(cur), _e.I32(1);
        CallHelper(&ReserveCell);
        _e.Set(kA);
        LoadEnds();
        _e.Get(kA), _e.Op(kI32Eqz);
        _e.Open(kIf);
        Move(bottom, -1);
        _e.Get(bottom), _e.Get(kV), _e.Mem(kI32Store16, 1, 0);
        Exit(TExitKind::Stopped, _item->context, _item->pos, _steps + 1, TStop::OutOfMemory);
        _e.Close();
        _e.Close();
    }
    _e.Get(TopOf(cur)), _e.Get(kV), _e.Mem(kI32Store16, 1, 0);
    Move(TopOf(cur), 1);
    if (byCount) {
        _e.Else();
        _e.Get(kC), _e.I32(kSwapBytes), _e.Op(kI32Eq);
        _e.Open(kIf);
        _e.Get(bottom), _e.Mem(kI32Load16U, 1, 0), _e.Set(kV);
        _e.Get(bottom), _e.Get(bottom), _e.Mem(kI32Load16U, 1, 2), _e.Mem(kI32Store16, 1, 0);
        _e.Get(bottom), _e.Get(kV), _e.Mem(kI32Store16, 1, 2);
        _e.Close();
        _e.Close();
    }
}

// The value of a top command on the local `v`, onto the operand stack,
// within 16 bits.
void TLowering::TopValue(TTopOp op, uint32_t v) {
    switch (op) {
        case TTopOp::Increment: _e.Get(v), _e.I32(1), _e.Op(kI32Add), DUOSTACK_WRAP(); return;
        case TTopOp::Decrement: _e.Get(v), _e.I32(1), _e.Op(kI32Sub), DUOSTACK_WRAP(); return;
        case TTopOp::Double: _e.Get(v), _e.I32(1), _e.Op(kI32Shl), DUOSTACK_WRAP(); return;
        case TTopOp::Halve: _e.Get(v), _e.I32(1), _e.Op(kI32ShrU); return;
        case TTopOp::Rotate:
            _e.Get(v), _e.I32(1), _e.Op(kI32Shl);
            _e.Get(v), _e.I32(15), _e.Op(kI32ShrU), _e.Op(kI32Or), DUOSTACK_WRAP();
            return;
        case TTopOp::Square:
        case TTopOp::SquareComplement:
            // The square, or 0 where the base exceeds kSquareBaseMax.
            if (op == TTopOp::SquareComplement) _e.Get(v), _e.I32(1), _e.Op(kI32Add), _e.Set(v);
            _e.I32(0);
            _e.Get(v), _e.Get(v), _e.Op(kI32Mul), DUOSTACK_WRAP();
            _e.Get(v), _e.I32(kSquareBaseMax), _e.Op(kI32GtU);
            _e.Op(kSelect);
            return;
    }
}

void TLowering::Pair(const TItem& item, TPairOp op) {
    const int cur = _cur;
    const TCell top = At(cur, 0);
    const TCell second = At(cur, 1);
    if (top.kind == TCell::Const && second.kind == TCell::Const &&
        (!DividesBySecond(op) || second.value != 0)) {
        Push(cur, TCell{TCell::Const, 0, PairValue(op, top.value, second.value)});
        return;
    }
    Value(cur, 0), _e.Set(kV);
    Value(cur, 1), _e.Set(kC);
    if (DividesBySecond(op)) {
        _e.Get(kC), _e.Op(kI32Eqz);
        ExitIfTrue(TExitKind::DivisionByZero, item.context, item.pos, _steps);
    }
    _e.Get(kV), _e.Get(kC);
    switch (op) {
        case TPairOp::Add: _e.Op(kI32Add), DUOSTACK_WRAP(); break;
        case TPairOp::Subtract: _e.Op(kI32Sub), DUOSTACK_WRAP(); break;
        case TPairOp::Multiply: _e.Op(kI32Mul), DUOSTACK_WRAP(); break;
        case TPairOp::Divide: _e.Op(kI32DivU); break;
        case TPairOp::Remainder: _e.Op(kI32RemU); break;
        case TPairOp::Greater: _e.Op(kI32GtU); break;
        case TPairOp::Equal: _e.Op(kI32Eq); break;
    }
    Push(cur, NewValue());
}

#undef DUOSTACK_WRAP

// ---- Output and input ------------------------------------------------------

// The top cell written: straight into the console's buffer where the console
// would do no more than put the bytes there, else through the console.
void TLowering::Write(const TItem& item, bool number) {
    Value(_cur, 0), _e.Set(kV);
    StateI32(offsetof(TNativeState, outUsed)), _e.Set(kA);
    _e.Get(kA), _e.Mem(kI32Load, 2, 0), _e.Set(kC);
    if (number) {
        _e.Get(kC), _e.I32(TConsole::kOutputSize - 8), _e.Op(kI32GtU);
    } else {
        _e.Get(kV), _e.I32(0x7f), _e.Op(kI32GtU);
        if (!_plainLineFeeds) _e.Get(kV), _e.I32(10), _e.Op(kI32Eq), _e.Op(kI32Or);
        _e.Get(kC), _e.I32(TConsole::kOutputSize), _e.Op(kI32GeU), _e.Op(kI32Or);
    }
    _e.Open(kIf);
    _e.Get(kState), _e.Get(kV), _e.I32(0);
    CallHelper(number ? &WriteNumber : &WriteCharacter);
    ExitIfTrue(TExitKind::Stopped, item.context, item.pos, _steps + 1, TStop::OutputFailed);
    _e.Else();
    if (number) {
        // kD: the digits; they go in from the last one back.
        _e.I32(1);
        for (const int power : {10, 100, 1000, 10000}) {
            _e.Get(kV), _e.I32(power), _e.Op(kI32GeU), _e.Op(kI32Add);
        }
        _e.Set(kD);
        _e.Get(kA), _e.Get(kC), _e.Get(kD), _e.Op(kI32Add), _e.Mem(kI32Store, 2, 0);
        StateI32(offsetof(TNativeState, outData));
        _e.Get(kC), _e.Op(kI32Add), _e.Get(kD), _e.Op(kI32Add), _e.Set(kA);
        const int digits = _e.Open(kLoop);
        _e.Get(kA), _e.I32(1), _e.Op(kI32Sub), _e.Tee(kA);
        _e.Get(kV), _e.I32(10), _e.Op(kI32RemU), _e.I32('0'), _e.Op(kI32Add);
        _e.Mem(kI32Store8, 0, 0);
        _e.Get(kV), _e.I32(10), _e.Op(kI32DivU), _e.Tee(kV);
        _e.BrIf(digits);
        _e.Close();
    } else {
        _e.Get(kA), _e.Get(kC), _e.I32(1), _e.Op(kI32Add), _e.Mem(kI32Store, 2, 0);
        StateI32(offsetof(TNativeState, outData));
        _e.Get(kC), _e.Op(kI32Add), _e.Get(kV), _e.Mem(kI32Store8, 0, 0);
    }
    _e.Close();
}

// Literal text: copied into the output buffer where the console would only
// put the bytes there, else through the console. A refused write stops at
// the closing quote, as the interpreter does.
void TLowering::Quote(const TItem& item) {
    const TCodeView& text = item.text;
    ++_steps;
    const uint8_t* bytes = text.root->Bytes() + text.offset;
    const size_t size = static_cast<size_t>(text.length);
    if (size == 0) return;  // nothing is written, nothing can fail
    bool plain = size <= 64;
    for (size_t k = 0; k < size && plain; ++k) {
        plain = bytes[k] < 0x80 && (bytes[k] != 10 || _plainLineFeeds);
    }
    const size_t padded = (size + 7) & ~size_t{7};
    if (plain) {
        StateI32(offsetof(TNativeState, outUsed)), _e.Set(kA);
        _e.Get(kA), _e.Mem(kI32Load, 2, 0), _e.Set(kC);
        _e.Get(kC), _e.I32(static_cast<int64_t>(TConsole::kOutputSize - padded)), _e.Op(kI32GtU);
        _e.Open(kIf);
    }
    _e.Get(kState), _e.I32(Address(bytes)), _e.I32(static_cast<int64_t>(size));
    CallHelper(&WriteText);
    ExitIfTrue(TExitKind::Stopped, item.context, item.pos + text.length + 1, _steps,
               TStop::OutputFailed);
    if (plain) {
        _e.Else();
        _e.Get(kA), _e.Get(kC), _e.I32(static_cast<int64_t>(size)), _e.Op(kI32Add);
        _e.Mem(kI32Store, 2, 0);
        StateI32(offsetof(TNativeState, outData));
        _e.Get(kC), _e.Op(kI32Add), _e.Set(kA);
        for (size_t k = 0; k < padded; k += 8) {
            uint64_t chunk = 0;
            for (size_t b = 0; b < 8 && k + b < size; ++b) {
                chunk |= static_cast<uint64_t>(bytes[k + b]) << (8 * b);
            }
            _e.Get(kA), _e.I64(static_cast<int64_t>(chunk)), _e.Mem(kI64Store, 0, k);
        }
        _e.Close();
    }
}

// A line read: a read that must wait leaves to the interpreter before it;
// one that ends the run stops there, counted.
void TLowering::Read(const TItem& item) {
    _e.Get(kState), _e.I32(item.op == TOp::ReadNumber ? 1 : 0), _e.I32(0);
    CallHelper(&ReadLine);
    const TCell value = NewValue();
    _e.Get(value.local), _e.I32(kReadWaits), _e.Op(kI32Eq);
    ExitIfTrue(TExitKind::Unhandled, item.context, item.pos, _steps);
    _e.Get(value.local), _e.I32(0), _e.Op(kI32LtS);
    _e.Open(kIf);
    _e.Get(kState), _e.I32(-2), _e.Get(value.local), _e.Op(kI32Sub);
    _e.Mem(kI32Store8, 0, offsetof(TNativeState, stop));
    Exit(TExitKind::Stopped, item.context, item.pos, _steps + 1, TStop::End, true);
    _e.Close();
    // Counted after the push, whose stop for want of room counts it.
    Push(_cur, value);
    ++_steps;
}

// ---- The module ------------------------------------------------------------

std::vector<uint8_t> TLowering::Module() {
    std::vector<std::vector<uint8_t>> bodies;
    const auto finish = [&](bool root) {
        TCode body;
        body.U(3);
        body.U(root ? kFixedI32 + 1 : kFixedI32), body.Op(kI32);
        body.U(kValues - kSteps), body.Op(kI64);
        body.U(_locals - kValues), body.Op(kI32);
        body.Append(_e.bytes);
        body.Op(kEnd);
        bodies.push_back(std::move(body.bytes));
        _e = TCode{};
        _next = _locals = kValues;
    };
    Root();
    finish(true);
    for (size_t f = 0; f < _region.functions.size(); ++f) {
        Function(static_cast<int>(f));
        finish(false);
    }
    if (_failed) return {};

    TCode m;
    m.bytes = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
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
    for (const std::vector<uint8_t>& body : bodies) code.U(body.size()), code.Append(body);
    section(10, code);
    return std::move(m.bytes);
}

}  // namespace

std::vector<uint8_t> LowerWasmRegion(const TRegion& region, bool plainLineFeeds, int nesting) {
    return TLowering(region, plainLineFeeds, nesting).Module();
}

}  // namespace duostack
