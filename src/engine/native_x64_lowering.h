// The lowering of one region to x86-64, private to the native tier's files.
//
// A region's plan (native_region.h) says what it runs and what each segment
// between check points may use; lowering walks the plan once over the model
// of both stacks (native_x64_model.h): the cells code reads are loaded into
// registers as they are needed, the cells it makes stay in registers, and
// only what is still there at a check point, a call or an exit is written
// back. At a check point the model is canonical: every cell in memory, the
// tops and bottoms in their registers, except in a cached loop, whose top
// cells (of each stack its rounds leave where they found it) stay in the
// same registers from round to round. Every way out is a TExitKind
// (native.h), and writes back the model it was taken with.
//
// One assembler, in layers, each using only those below it:
//   TLoweringBase        the state's registers, the region, labels, steps
//   TModelLowering       the register model: cells to registers and back
//   TExitLowering        the ways out and the code each one runs
//   TCheckPointLowering  check points, cached loops' registers, room checks
//   TIoLowering          writes, quoted text, reads
//   TCommandLowering     stack and value commands
//   TRegionLowering      control: the root loop, functions, loops, calls,
//                        skips; the one entry point, Emit
#pragma once

#include <xbyak/xbyak.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "engine/commands.h"
#include "engine/native.h"
#include "engine/native_region.h"
#include "engine/native_x64_abi.h"
#include "engine/native_x64_model.h"

namespace duostack::x64 {

using Xbyak::Label;
using Xbyak::Reg16;
using Xbyak::Reg32;
using Xbyak::Reg64;

// A way out of the region, its stub emitted after all the region's code.
struct TExit {
    Label label;
    TStacksModel model;  // written back on the way out
    TExitKind kind;
    int context;
    int64_t pos;
    int64_t steps;  // added to r14
    int table;      // the definitions made before it (TRegion::tables)
    // The last definition, where the code had not stored it yet (-1: none),
    // and its step, relative to r14.
    int defined = -1;
    int64_t definedSteps = 0;
    TStop stop = TStop::End;
    bool stopSet = false;  // the code put the stop in the state already
};

// A skip waiting for the next instruction: by the top cell, or by the flag
// a function that ended on a skip left in the state.
struct TPending {
    enum TKind : uint8_t { None, Static, Flag };
    TKind kind = None;
    bool ifZero = false;
};

// The registers the cached cells of a loop head live in, deepest first.
struct TCachedCells {
    std::vector<int> regs[2];
};

class TLoweringBase : public Xbyak::CodeGenerator {
protected:
    TLoweringBase(void* at, size_t room, const TRegion& region)
        : Xbyak::CodeGenerator(room, at), _region(region) {}

    static Reg64 Top(int i) { return i == 0 ? Xbyak::util::r12 : Xbyak::util::r13; }
    static Reg64 Bottom(int i) { return i == 0 ? Xbyak::util::rbx : Xbyak::util::rbp; }
    // The offset of stack i's pointer in a per-stack array of TNativeState.
    static size_t StackField(size_t base, int i) {
        return base + static_cast<size_t>(i) * sizeof(Cell*);
    }
    const TContext& Context(int ctx) const { return _region.contexts[static_cast<size_t>(ctx)]; }
    // A label that stays where it is, for code emitted later to jump to
    // before it is bound (a copy of an unused label would be a new one).
    Label* NewLabel() { return &_labels.emplace_back(); }

    const TRegion& _region;
    int64_t _steps = 0;            // counted since r14 was last brought up to date
    int _table = 0;                // the definitions made before what is being lowered
    const TItem* _item = nullptr;  // the item being lowered
    // The last definition made in straight-line code and not yet stored
    // into the state (-1: none), its step relative to r14: a later one
    // replaces it with no store, and exits store whichever is last.
    int _defined = -1;
    int64_t _definedSteps = 0;
    std::vector<std::function<void()>> _outOfLine;  // emitted after the region

private:
    std::deque<Label> _labels;
};

// The model of both stacks and the code that moves cells between memory and
// registers as it changes (native_x64_model.cpp).
class TModelLowering : public TLoweringBase {
protected:
    using TLoweringBase::TLoweringBase;

    // Cell `depth` of stack i as in memory, wherever the model has it.
    Xbyak::Address CellAddress(int i, int depth);
    void LoadInto(int r, int i, int depth, bool wide = false);
    // The register that cell `depth` of stack i is in, loaded if need be.
    int IntoRegister(int i, int depth);
    void Flush(const TStackModel& model, int i);
    void EmitCanonical(const TStacksModel& model);
    void EmitCanonicalStack(int i);
    void Canonicalize();
    static bool SameModel(const TStacksModel& a, const TStacksModel& b);
    void FoldSteps();
    void StoreDefined();
    void StoreDefinition(int name, int64_t steps);
    void ForgetRoom();
    std::vector<int> CellRegistersInUse() const;
    void SaveRegisters(const std::vector<int>& saved);
    void RestoreRegisters(const std::vector<int>& saved);

    TStacksModel _model;
    TRegisters _regs;
    // Per stack, model cells above the Top register known to have room on
    // every path to here (by a room check, or room the stack made): a push
    // no higher needs no check. Forgotten where the Top register, or the
    // room, may change; 0 where the Top register is where the stack ends
    // (a check point, canonical cells).
    int _knownRise[2] = {0, 0};
    static constexpr int kNoRoomKnown = -(1 << 20);
    // Per stack, a held register that still has the cell "$" put at the
    // bottom (-1: none), and the lowest the model's offset has been since
    // (after each item): a sure "s" that follows takes the cell from it,
    // not through memory, while the count cannot have reached that cell.
    int _bottomReg[2] = {-1, -1};
    int _bottomLowest[2] = {0, 0};
    void ForgetBottom(int i);
    void ForgetBottoms() { ForgetBottom(0), ForgetBottom(1); }
};

// Every way out of the region: made where the code may leave, emitted
// after it, each writing back the model it was taken with
// (native_x64_exits.cpp).
class TExitLowering : public TModelLowering {
protected:
    using TModelLowering::TModelLowering;

    TExit& AddExit(TExitKind kind, int ctx, int64_t pos, int64_t steps, const TStacksModel& model);
    // Taken with the model and the steps as they are now.
    TExit& AddExit(TExitKind kind, int ctx, int64_t pos);
    // The stubs of all exits made, each ending in a jump to `epilogue`.
    void EmitExits(Label& epilogue);
    std::vector<const TContext*> InlineChain(int ctx) const;
    void StoreFrames(const std::vector<const TContext*>& chain);
    // A call's frames as an exit writes them out, outermost first (those of
    // the bodies inlined around it, then its own); its number is the
    // `resume` word the call writes, the only word of them written while
    // the code runs.
    int AddCallSite(const std::vector<const TContext*>& chain, const TFrame& own);
    // The calls' frames, as data after the code.
    void EmitCallSites();

private:
    void ExitStub(TExit& e, Label& epilogue);

    std::vector<std::unique_ptr<TExit>> _exits;
    std::vector<TFrame> _siteFrames;
    std::vector<uint32_t> _siteEnds;  // each call's frames end there in _siteFrames
    Label _sites, _siteFramesLabel;
};

// Check points, the registers a cached loop keeps its cells in from round
// to round, and the room checks of pushes a segment does not check
// (native_x64_model.cpp).
class TCheckPointLowering : public TExitLowering {
protected:
    using TExitLowering::TExitLowering;

    void EmitChecks(int point, bool round, const Label& fail, const Label* pass = nullptr);
    void ArriveAtPoint(int point, int ctx, int64_t pos);
    TCachedCells LoadCachedCells(int point);
    void MoveToCachedCells(const TCachedCells& canon);
    void RoundEnd(const TSegment& head, const TCachedCells& canon);
    void EnsureRoom(int i, bool atTop, int removed = 0);
    void PushCell(int i, TModelCell e);

    int _segment = 0;  // the check point whose segment is being lowered

private:
    static int StackOfCachedRegister(const TCachedCells& canon, int reg);
};

// Output and input: the top cell written, quoted text, a line read
// (native_x64_io.cpp).
class TIoLowering : public TCheckPointLowering {
protected:
    TIoLowering(void* at, size_t room, const TRegion& region, bool plainLineFeeds)
        : TCheckPointLowering(at, room, region), _plainLineFeeds(plainLineFeeds) {}

    void LowerWrite(const TItem& item, bool number);
    // ":", "|", ";" as one write with one room check; false (and nothing
    // emitted) when the items are not those or no registers are free.
    bool LowerNumberThenCharacter(const TItem& number, const TItem& mode, const TItem& character);
    void QuoteItem(const TItem& item);
    void ReadItem(const TItem& item);

private:
    void PutCharacter(const Label& slow);
    void PutNumber(int w, const Label& slow);
    void JumpUnlessPlainByte(const Reg32& c, const Label& slow);
    void PutDigits(int w, const Label& slow);
    void Digits(int w);

    const bool _plainLineFeeds;
};

// The commands on cells: pushes, moves, top, pair and count commands
// (native_x64_commands.cpp).
class TCommandLowering : public TIoLowering {
protected:
    using TIoLowering::TIoLowering;

    void LowerCommand(const TItem& item);

private:
    void LowerMove(TMoveOp op, int cur);
    void MissingCells(const TItem& item, int cur);
    void TopToBottomKept(int cur, int cells);
    void BottomToTopByCount(int cur);
    void LowerTopOp(TTopOp op, int cur);
    void LowerPair(TPairOp op, int cur, const TItem& item);
};

// The region's code: the root loop, its functions, inner loops, calls,
// skips and definitions, then what is emitted out of line and the exits
// (native_x64_control.cpp). Throws TCannot where it cannot be made.
class TRegionLowering : public TCommandLowering {
public:
    TRegionLowering(void* at, size_t room, const TRegion& region, bool plainLineFeeds)
        : TCommandLowering(at, room, region, plainLineFeeds) {}

    void Emit();

private:
    void LowerRoot();
    void LowerFunction(int f);
    void LowerItems(const std::vector<TItem>& items);
    Label SkipBranch(Label& run);
    void TestTop();
    void SetFlagFromTop(bool ifZero);
    void LowerUnderSkip(const TItem& item);
    void LowerItem(const TItem& item);
    void JumpUnlessRoundGoesOn(TOp close, const Label& out);
    void LoopItem(const TItem& loop, Label* skipHead);
    void CallItem(const TItem& call, Label* skipAfter);
    void DefineItem(const TItem& item);
    void EmitReturns();
    // Cells passed in registers across calls (kPassed): which stacks'
    // top cells a check point makes sure of, and the moves into them.
    using TTops = std::array<bool, 2>;
    bool SureOfTop(int point, int i) const;
    TTops SureOfTops(int point) const { return {SureOfTop(point, 0), SureOfTop(point, 1)}; }
    void FindPassedOut(const std::vector<TItem>& items);
    void CanonicalizePassing(const TTops& which);
    std::array<TModelCell, 2> PassedSources(const TTops& which) const;
    void MoveToPassed(const std::array<TModelCell, 2>& src, const TTops& which);
    void TakePassed(const TTops& which);

    // A call, for its function's return: the function called, the one the
    // call stands in (-1: the root), its number, where it goes on.
    struct TReturnSite {
        int function;
        int caller;
        int site;
        Label* back;
    };

    TPending _pending;
    std::vector<Label> _functionLabels;
    std::deque<Label> _returns;
    std::vector<TReturnSite> _returnSites;
    // Per function, the stacks whose top cell its return leaves in its
    // kPassed register, as some call of it wants after it.
    std::vector<std::array<bool, 2>> _passOut;
};

}  // namespace duostack::x64
