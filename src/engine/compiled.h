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
// macro body ends just before one), a multiple of kBlockSpan or the end of
// the buffer, and it ends after an instruction that changes the running
// code, the active stack's storage or the macro set. Each slot knows what
// the rest of its block needs: how many cells on the active stack, how much
// room above them, how many steps. The loop checks these once on entering a
// block, and the commands inside run unchecked.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/machine.h"
#include "engine/memory.h"

namespace duostack {

// clang-format off
#define DUOSTACK_FAST_OPS(X)                                                      \
    X(Entry)          /* a block starts here: check before running `op` */       \
    X(Slow)           /* run one step of the step-at-a-time loop */               \
    X(Nop)            /* characters without a command */                          \
    X(PushConst)      /* "&" and the commands on its cell folded: push arg */    \
    X(Drop) X(DropSecond)                                                         \
    X(AddK)           /* a run of "i" and "d": add arg */                         \
    X(ShiftLeft) X(ShiftRight) X(RotateK) /* runs of ",", "." and "<" */          \
    X(Square) X(SquareComplement) X(Swap)                                         \
    X(Add) X(Subtract) X(Multiply) X(Divide) X(Remainder) X(Greater) X(Equal)    \
    X(CountCells) X(WriteNumber) X(WriteCharacter) X(Quote) X(CopyToOther)       \
    X(WhileOpen) X(WhileClose) X(UntilOpen) X(UntilClose)                         \
    X(SkipIfZero) X(SkipIfNonZero)                                                \
    X(TopToBottom) X(BottomToTop) X(SwitchStack) X(Define) X(Invoke) X(Raw)
// clang-format on

enum class TFastOp : uint8_t {
#define DUOSTACK_FAST_ENUM(name) name,
    DUOSTACK_FAST_OPS(DUOSTACK_FAST_ENUM)
#undef DUOSTACK_FAST_ENUM
};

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
    uint32_t Generation() const { return _gen; }
    // Catches up with the machine's set of macro characters.
    void Sync(const TMachine& machine) {
        if (_seenVersion != machine.MacroSetVersion()) Invalidate(machine.MacroSetVersion());
    }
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

    const TCodeBuffer* _root;
    TBlock _slotBlock;
    TSlot* _slots;  // Length() + 1 of them, zeroed: never decoded
    TBlock _heat;   // a THeat per span
    uint32_t _gen = 1;
    uint64_t _seenVersion = 0;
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
