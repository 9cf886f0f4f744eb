// The native tier: hot regions of the program turned into machine code.
//
// A region is rooted at a hot loop and holds everything its rounds run:
// inner loops, macro bodies (inlined, or compiled once and called, so that
// recursion keeps its frames in the run's frame store), skips, writes,
// quoted text, input and definitions (native_region.h plans it from the
// command table). A region is entered where the fast loop would enter its
// root loop's body, just after the opening bracket ran again, and runs while
// the checks at its check points pass: cells and room on both stacks, the
// step budget, frames. It leaves at an instruction boundary with the state
// written back by one of the exits of TExitKind, so the fast loop goes on
// from there as if it had run every step itself.
//
// The code depends on the macro table where the region reads it: it is
// found through the root loop's opening bracket's absolute position in its
// buffer's compiled form, and entered only while the table still holds what
// it was planned under. Code memory is capped; when it is full every region
// is dropped and hot loops compile again. When a loop is compiled and
// entered is the tiering's (tiering.h); the machine code, the backend's
// (backend.h).
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/compiled.h"
#include "engine/machine.h"
#include "engine/run.h"

namespace duostack {

class TConsole;
struct TRegion;

// The ways out of a region's machine code. Every exit writes back the
// stacks, the mode, the step count, the call depth and the frames of the
// macro bodies it inlined, the skip flag, and where the run goes on
// (`exitMacro`, `exitPos`), exactly as the interpreter would have them at
// that instruction boundary.
enum class TExitKind : uint32_t {
    // A check point's checks failed (cells, room, the budget): nothing of
    // its segment ran; the instruction at the point is next.
    CheckFailed,
    // The root loop ended (its closing bracket ran without jumping back, or
    // a skip passed over it): the instruction after it is next.
    LoopDone,
    // An instruction the machine code leaves to the interpreter (a jump out
    // of the region, a read that must wait, a call past the nesting limit or
    // the frame store): it is next, not run and not counted.
    Unhandled,
    // A "/" or "%" whose second cell is 0: it is next, not run (the
    // interpreter stops there).
    DivisionByZero,
    // The run stops (`stop`): the instruction at the exit ran and counts (a
    // refused write, the end of input or an overlong line at a read).
    Stopped,
};

// What a region works on and leaves behind. Index 0 is the stack active on
// entry, 1 the other one.
struct TNativeState {
    Cell* top[2];      // one past the top cell; in and out
    Cell* bottom[2];   // in and out
    Cell* store[2];    // where each stack's storage begins
    Cell* limit[2];    // and ends
    uint64_t steps;      // in and out
    uint64_t stepLimit;  // a segment runs only if steps + its steps <= this
    TFrame* frames;      // the run's frame store
    uint64_t depth;      // in and out
    uint64_t depthLimit;  // calls and inlined bodies stay within this depth
    TConsole* console;
    uint8_t* outData;  // the console's output buffer
    size_t* outUsed;
    TMachine* machine;
    TCellStack* stacks[2];  // for "$" where its segment moves the bottom far
    // Out: the last definition made (-1: none) and the step count after it.
    int32_t lastDefined;
    uint64_t lastDefinedStep;
    int64_t exitPos;      // out: where the run goes on, in the code of
    int32_t exitMacro;    // out: this macro (kMainProgram: the program)
    TExitKind exitKind;   // out
    TStop stop;           // out: for Stopped
    uint8_t switched;     // out: the active stack changed
    uint8_t skip;         // in the code: a skip pending across a return; out: the skip flag
    // The x86-64 code's own while it runs: one past the top frame and the
    // end of the frames it may push (`frames` + `depth`, + `depthLimit`).
    // Its calls write only a frame's `resume` word; an exit fills in the
    // rest and brings `depth` up to date.
    TFrame* frameTop;
    TFrame* frameEnd;
};

using TNativeCode = void (*)(TNativeState*);

// Room for a cell at an end of stack i, made through the stack itself, as
// the interpreter makes it, for machine code of every backend to call: the
// state's pointers are the stack's real ones on the way in and out. 0 when
// there is none (out of memory).
uint32_t ReserveCell(TNativeState* state, uint32_t i, uint32_t atTop);

// TNativeLoop::validFor before any version is known to hold its table.
inline constexpr uint64_t kNotValidated = UINT64_MAX;

struct TNativeLoop {
    TNativeCode code;
    std::shared_ptr<const TRegion> region;
    uint64_t validFor = 0;   // the machine's macro version it was last found valid for
    uint32_t failures = 0;   // entries in a row that ran nothing
    // Times planned again at entry because the counts its root's head was
    // planned by were not the stacks' there.
    uint32_t replans = 0;
};

// Whether a plan may go by the cells the stacks hold (native_region.h).
enum class TByCounts : uint8_t { Yes, No };

class TBackend;

// The machine-independent half of the tier: the map of loops with code,
// the plans a compile tries, the code cap and the counts. A backend
// (backend.h) lowers the plans and keeps their code.
class TNativeTier {
public:
    // With this build's backend; null where it has none.
    static std::unique_ptr<TNativeTier> Create();
    explicit TNativeTier(std::unique_ptr<TBackend> backend);
    // Whether this build has one, and why not: "on (...)" or "off (...)".
    static const char* Status();
    ~TNativeTier();
    TNativeTier(const TNativeTier&) = delete;
    TNativeTier& operator=(const TNativeTier&) = delete;

    // The region compiled for the loop whose opening bracket is at absolute
    // position `open` of `form`'s buffer, or null (never compiled, or
    // dropped).
    TNativeLoop* Find(const TCompiledForm* form, int64_t open);
    // Compiles the region of the loop from `open` to `close` (positions in
    // `code`, the running code `macro` runs, whose buffer `form` is) under
    // the machine's macro table, for output to `console`, and by the cells
    // the machine's stacks hold now if `byCounts` says so. Null when the
    // loop has something no region takes.
    // No region is made that holds an instruction at a position `stops`
    // marks in `program` (its breakpoints), so that the run meets each one
    // in the fast loop.
    TNativeLoop* Compile(const TCompiledForm* form, const TMachine& machine,
                         const TConsole& console, const TCodeView& code, TMacroId macro,
                         int64_t open, int64_t close, TByCounts byCounts = TByCounts::Yes,
                         const std::vector<bool>* stops = nullptr,
                         const TCodeBuffer* program = nullptr);
    // Forgets the region of that loop (its table changed under it).
    void Drop(const TCompiledForm* form, int64_t open);
    // Forgets every region (breakpoints changed: one may stand in any).
    void DropAll();

    // Whether any loop has machine code now.
    bool HasCode() const { return !_loops.empty(); }
    // Code memory now in use, the cap, and how many regions were compiled.
    size_t CodeBytes() const;
    uint64_t Compiles() const { return _compiles; }
    static constexpr size_t kCodeCap = 16 << 20;

private:
    std::unique_ptr<TBackend> _backend;
    uint64_t _compiles = 0;
    // By the root loop's opening bracket.
    std::unordered_map<TLoopKey, TNativeLoop, TLoopKey::THash> _loops;
};

}  // namespace duostack
