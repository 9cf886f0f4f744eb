// The lowering of a region to WebAssembly, private to the backend's files
// (native_wasm.h): the model of both stacks' top cells in locals, and one
// walk of the plan in layers of concern, each in a file of its own:
//   native_wasm_model.cpp     state, the model, exits, check points, cached loops
//   native_wasm_control.cpp   the root loop, functions, items, skips, loops, calls
//   native_wasm_commands.cpp  commands on cells, output and input
//   native_wasm_module.cpp    the calls out into C++, the module, LowerWasmRegion
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/native.h"
#include "engine/native_region.h"
#include "engine/native_wasm.h"
#include "engine/native_wasm_encoding.h"

namespace duostack::wasm {

static_assert(sizeof(void*) == 4, "the region backend writes wasm32 addresses");
static_assert(sizeof(TStop) == 1 && sizeof(TExitKind) == 4 && sizeof(size_t) == 4);

// ---- Calls out into C++ (native_wasm_module.cpp) -------------------------
// One signature for all, (state, a, b) -> i32, so one type serves every
// call_indirect.
uint32_t ApplyDefinitions(TNativeState* state, uint32_t made, uint32_t count);
// Each write answers whether the console failed.
uint32_t WriteNumber(TNativeState* state, uint32_t value, uint32_t);
uint32_t WriteCharacter(TNativeState* state, uint32_t value, uint32_t);
uint32_t WriteText(TNativeState* state, uint32_t bytes, uint32_t size);
// A read's answer: the value pushed (0 to 65535), kReadWaits, or -2 - the
// stop it ends the run with.
inline constexpr int32_t kReadWaits = -1;
uint32_t ReadLine(TNativeState* state, uint32_t number, uint32_t);

using THelper = uint32_t (*)(TNativeState*, uint32_t, uint32_t);
inline int64_t TableIndex(THelper helper) {
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(helper));
}
inline int64_t Address(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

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
inline constexpr uint32_t kFixedI32 = kSteps - kTop0;  // after the parameters of a function

inline uint32_t TopOf(int i) { return i == 0 ? kTop0 : kTop1; }
inline uint32_t BottomOf(int i) { return i == 0 ? kBottom0 : kBottom1; }
inline uint32_t LimitOf(int i) { return i == 0 ? kLimit0 : kLimit1; }
inline uint32_t StoreOf(int i) { return i == 0 ? kStore0 : kStore1; }
inline uint32_t StackField(size_t base, int i) {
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

}  // namespace duostack::wasm
