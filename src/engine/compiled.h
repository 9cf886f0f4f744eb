// The compiled form of a code buffer: each position decoded once into a
// slot the fast loop runs without re-reading characters.
//
// Decoding depends only on which characters are macros, never on their
// bodies, so one form per buffer serves the main program and every macro
// body in it (bodies are stretches of the buffer). A slot is valid while its
// generation matches the form's; a definition that changes the set of macro
// characters bumps the generation, and stale slots are decoded again when
// they are next entered. Nothing is decoded ahead of being run, so a program
// that redefines macros on every step pays O(1) per step.
//
// Nor, in a large program, is code that runs once: each span of
// kBlockSpan positions has a heat, and code is decoded the second time the
// run enters its span (by a jump, a call or going on into it). The first
// time it runs in single steps of the step-at-a-time loop, so straight-line
// code costs no slots, and the slots of spans not decoded are read only
// where decoded code jumps or calls into them.
//
// Straight-line code is cut into blocks. A block never crosses a "}" (every
// macro body ends just before one), a closing bracket (a loop's rounds are
// checked for their own needs only), a multiple of kBlockSpan or the end of
// the buffer, and it ends after an instruction that changes the running
// code, the active stack's storage or the macro set. Each slot knows what
// the rest of its block needs: how many cells on the active stack, how much
// room above them, how many steps. The loop checks these once on entering a
// block, and the commands inside run unchecked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/machine.h"
#include "engine/memory.h"

namespace duostack {

// X(fast op, the op whose shape it has). A fold of several positions has
// the shape of one of them: a run of "i" and "d" changes the top only, "&"
// with one-cell commands after it pushes one cell. Every command that
// computes a value (the table's Top and Pair rows) has a fast op of its own
// name besides these, made from the table (TFastOp below).
// clang-format off
#define DUOSTACK_FAST_OPS(X)                                                      \
    X(Entry, Raw)        /* a block starts here: check before running `op` */     \
    X(Slow, Raw)         /* run one step of the step-at-a-time loop */            \
    X(Nop, Nop)          /* characters without a command */                       \
    X(PushConst, PushZero) /* "&" and the commands on its cell folded: push arg */\
    X(Drop, Drop) X(DropSecond, DropSecond) X(Swap, Swap)                         \
    X(AddK, Increment)   /* a run of "i" and "d": add arg */                      \
    X(ShiftLeft, Double) X(ShiftRight, Halve) X(RotateK, Rotate) /* runs of ",", "." and "<" */ \
    X(CountCells, CountCells) X(WriteNumber, WriteNumber)                         \
    X(WriteCharacter, WriteCharacter) X(Quote, Quote) X(CopyToOther, CopyToOther) \
    X(WhileOpen, WhileOpen) X(WhileClose, WhileClose) X(UntilOpen, UntilOpen)     \
    X(UntilClose, UntilClose) X(SkipIfZero, SkipIfZero) X(SkipIfNonZero, SkipIfNonZero) \
    X(TopToBottom, TopToBottom) X(BottomToTop, BottomToTop)                       \
    X(SwitchStack, SwitchStack) X(Define, Define) X(Invoke, Invoke) X(Raw, Raw)

// Every fast op, as X(fast op, shape op): the list above, then one for each
// Top and Pair command of the table. X must be a macro named DUOSTACK_FAST_X,
// which the table's rows are passed to.
#define DUOSTACK_FAST_COMMAND_OF(category, op, ...) DUOSTACK_FAST_X(op, op)
#define DUOSTACK_ALL_FAST_OPS(X)                                                  \
    DUOSTACK_FAST_OPS(X)                                                          \
    DUOSTACK_TOP_COMMANDS(DUOSTACK_FAST_COMMAND_OF)                               \
    DUOSTACK_PAIR_COMMANDS(DUOSTACK_FAST_COMMAND_OF)
// clang-format on

enum class TFastOp : uint8_t {
#define DUOSTACK_FAST_X(name, shape) name,
    DUOSTACK_ALL_FAST_OPS(DUOSTACK_FAST_X)
#undef DUOSTACK_FAST_X
};

// The fast op of a command that computes a value.
constexpr TFastOp FastOpOf(TTopOp op) {
    return static_cast<TFastOp>(static_cast<uint8_t>(TFastOp::Increment) + static_cast<uint8_t>(op));
}
constexpr TFastOp FastOpOf(TPairOp op) {
    return static_cast<TFastOp>(static_cast<uint8_t>(TFastOp::Add) + static_cast<uint8_t>(op));
}

// Blocks are cut at multiples of this, so what a block needs fits a byte and
// decoding from any entry point costs at most this many positions.
inline constexpr int64_t kBlockSpan = 64;
static_assert(2 * kBlockSpan <= 255, "a block's counts fit a slot's bytes");

// All zero bytes is a slot never decoded.
struct TSlot {
    uint32_t gen;  // decoded under this generation; 0: never
    TFastOp op;
    // What falling through from the previous slot runs: `op`, or Entry
    // where a block starts.
    TFastOp next;
    uint8_t length;      // positions covered
    uint8_t steps;       // steps counted
    uint8_t need;        // cells the rest of the block needs on the active stack
    uint8_t room;        // cells the rest of the block may push
    uint8_t blockSteps;  // steps from here to the end of the block
    uint8_t flags;
    int32_t arg;  // a constant, a shift, or the distance to a partner (0: none)
};
static_assert(sizeof(TSlot) == 16);

// Step accounting in the fast loop, its one mechanism. Entering a block at a
// slot counts the steps of that slot and of every slot after it in the
// block at once (`blockSteps`), after checking they fit the budget, so the
// slots inside count nothing. While a slot runs, the count therefore holds
// its own steps and those of the rest of its block. Leaving the block in
// its middle gives back what will not run:
//   - after the slot ran (a jump or skip taken, a write refused):
//     StepsAfter, the steps of the slots after it;
//   - before it ran (it is handed to the step-at-a-time loop, which counts
//     it itself): StepsFrom, its own steps too.
constexpr uint32_t StepsAfter(const TSlot& slot) { return slot.blockSteps - slot.steps; }
constexpr uint32_t StepsFrom(const TSlot& slot) { return slot.blockSteps; }

// Slot flags.
inline constexpr uint8_t kRerunPartner = 1;  // a backward jump may run its partner at once
// On a closing bracket, for the native tier: the loop has machine code, or
// cannot have any; the top bits count back jumps until it is compiled.
inline constexpr uint8_t kNativeReady = 2;
inline constexpr uint8_t kNativeNever = 4;
inline constexpr int kNativeCountShift = 3;
inline constexpr uint8_t kNativeCountStep = 1 << kNativeCountShift;
inline constexpr uint32_t kNativeCountMax = 0xff >> kNativeCountShift;

// The span of kBlockSpan positions that holds absolute position `p`.
constexpr uint64_t SpanOf(int64_t p) { return static_cast<uint64_t>(p) / kBlockSpan; }

// How far the run has come with a span of the buffer: what it does on
// entering a block there.
enum class THeat : uint8_t {
    Unseen,   // never entered: run it in single steps
    Seen,     // entered once: decode it
    Decoded,  // decoded at least once: run its slots (decoded again if stale)
};

// The form of one buffer.
class TCompiledForm {
public:
    // Null when there is no memory for it: the buffer then runs in the
    // step-at-a-time loop.
    static std::unique_ptr<TCompiledForm> Create(const TCodeBuffer& root);
    ~TCompiledForm();
    TCompiledForm(const TCompiledForm&) = delete;
    TCompiledForm& operator=(const TCompiledForm&) = delete;

    const TCodeBuffer* Root() const { return _root; }
    TSlot* Slots() { return _slots; }
    const TSlot* Slots() const { return _slots; }
    uint32_t Generation() const { return _gen; }
    // Catches up with the machine's set of macro characters, and with the
    // positions where the loop must stop to ask (breakpoints: null for none,
    // with a version that changes whenever they do). A stop is a slot of its
    // own that hands its step to the step-at-a-time loop: nothing folds
    // into it, and no backward jump runs it at once.
    void Sync(const TMachine& machine, const std::vector<bool>* stops = nullptr,
              uint64_t stopsVersion = 0) {
        if (_seenVersion != machine.MacroSetVersion() || stops != _stops ||
            (stops != nullptr && stopsVersion != _stopsVersion)) {
            _stops = stops;
            _stopsVersion = stopsVersion;
            Invalidate(machine.MacroSetVersion());
        }
    }
    // The same, for the macro set alone: the stops stay those the run last
    // gave (the tiering marks slots between the fast loop's syncs).
    void SyncMacros(const TMachine& machine) { Sync(machine, _stops, _stopsVersion); }
    // Decodes the block from absolute position `p` on, up to its end or to a
    // slot that is already valid.
    void Decode(const TMachine& machine, int64_t p);
    // The heat of the block holding absolute position `p`.
    THeat& Heat(int64_t p) { return Heats()[SpanOf(p)]; }
    THeat* Heats() { return _heat.As<THeat>(); }

private:
    TCompiledForm(const TCodeBuffer& root, TBlock slots, TBlock heat)
        : _root(&root),
          _slotBlock(std::move(slots)),
          _slots(_slotBlock.As<TSlot>()),
          _heat(std::move(heat)) {}
    void Invalidate(uint64_t version);
    bool BlockStart(int64_t p) const;
    bool Stop(int64_t p) const { return _stops != nullptr && (*_stops)[static_cast<size_t>(p)]; }

    const TCodeBuffer* _root;
    TBlock _slotBlock;
    TSlot* _slots;  // Length() + 1 of them, zeroed: never decoded
    TBlock _heat;   // a THeat per span
    uint32_t _gen = 1;
    uint64_t _seenVersion = 0;
    const std::vector<bool>* _stops = nullptr;
    uint64_t _stopsVersion = 0;
};

// A loop, in every tier: its opening bracket's absolute position in its
// buffer's form (never a position in a macro body: every body of a buffer
// shares its form). Its heat, its machine code and the page's function for
// it are all filed by this.
struct TLoopKey {
    const TCompiledForm* form;
    int64_t open;
    bool operator==(const TLoopKey&) const = default;
    struct THash {
        size_t operator()(const TLoopKey& k) const {
            return std::hash<const void*>()(k.form) ^ std::hash<int64_t>()(k.open) * 31;
        }
    };
};

// The forms of the buffers a run has met: its program, and older programs
// that macros defined by earlier runs on the machine point into.
class TCompiledForms {
public:
    // The form of `root`, or null when it could not be made.
    TCompiledForm* For(const TCodeBuffer* root);

private:
    std::vector<std::unique_ptr<TCompiledForm>> _forms;
    std::vector<const TCodeBuffer*> _failed;
};

}  // namespace duostack
