// What the native tier compiles: a region rooted at a hot loop, planned
// from the command table before any machine code is made. Platform-neutral:
// a backend lowers the plan.
//
// A region is the root loop with everything its rounds run: inner loops
// (each with its own head), macro bodies (inlined where short, else
// compiled once as a function the region calls, so recursion keeps its
// frames in the run's frame store), skips before any instruction, writes,
// quoted text, input and definitions. The macro table is followed at
// compile time: a definition in the region changes what the instructions
// after it are, exactly as it will when it runs, and the region is valid
// only while the table holds what it was planned under where it matters
// (its dependencies, checked on entry).
//
// Check points split the region into segments without loops or calls: a
// loop's head, the place after a loop, a function's entry and the place
// after a call. At each, the machine code checks once what the segment up
// to the next check point may use on every path through it (cells, room,
// room below the bottom, steps), and the model of the stacks is canonical
// there: every cell in memory (or, in a cached loop, in its registers).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/commands.h"
#include "engine/machine.h"

namespace duostack {

// Where the region's code stands: its root code, a body inlined into it,
// or the body of one of its functions.
struct TContext {
    TCodeView code;  // the text as planned
    TMacroId macro = kMainProgram;
    int parent = -1;      // the context that invoked it inline (-1: none)
    int64_t callAt = 0;   // where in the parent: the macro character
    uint8_t invoker = 0;  // that character
    int function = -1;    // the function it belongs to (-1: the root)
    int inlined = 0;      // frames above the root or function body: inline levels
};

enum class TItemKind : uint8_t {
    Command,  // a command of category Push, Move, Top, Pair, Count, Write, Mode, Copy, or Nop
    Skip,     // "?" or "!": the next instruction runs only when its test fails
    Loop,     // an inner loop: its opening bracket, body and closing bracket
    Inline,   // a macro call whose body is planned in place
    Call,     // a macro call to a function of the region
    Define,   // "{": the table entry of `name` becomes `text`
    Quote,    // literal text written
    Read,     // "'" or "`": a line read, its value pushed
    Exit,     // the run leaves machine code before this instruction
};

struct TItem {
    TItemKind kind = TItemKind::Command;
    TOp op = TOp::Nop;  // the instruction's op (the opening bracket of a loop)
    int context = 0;
    int64_t pos = 0;  // in the context's code
    // Loop: the closing bracket, the body, its head and the point after it.
    TOp closeOp = TOp::Nop;
    int64_t closePos = 0;
    std::vector<TItem> body;  // Loop, Inline
    int head = -1;            // Loop: check point
    int after = -1;           // Loop, Call: check point after it
    int function = -1;        // Call
    uint8_t name = 0;         // Define
    TCodeView text;           // Define: the new body; Quote: the text
    // "s": planned to move a cell every time (the checks make sure of
    // three cells); else it goes by the count when it runs.
    bool sure = false;
    // "s", "$" and a command short of cells: the cells of their stack as
    // they run, where the plan knows them (its segment's count checked
    // exactly); -1: not known.
    int exact = -1;
    // The definitions the region has made before this item (since its
    // root's head), an index into TRegion::tables.
    int table = 0;
};

// A check point: what the segment from here to the next check point may
// use, on every path, relative to where the stacks stand here.
struct TSegment {
    int need[2] = {0, 0};  // cells on each stack (0: as active on entering the region)
    int rise[2] = {0, 0};  // room above the top
    int fall[2] = {0, 0};  // room below the bottom (<= 0)
    int64_t steps = 0;     // steps, at most
    // A loop head whose round is one segment: the `deep` top cells of each
    // stack whose top a round leaves where it found it stay in registers
    // from round to round. A stack whose top moves (`drifts`) keeps none:
    // its cells go to memory at the back edge, and its room is checked by
    // step.
    bool cached = false;
    int deep[2] = {0, 0};
    bool drifts[2] = {false, false};
    // A cached head: where a round leaves each stack's bottom, at least and
    // at most, and the least it changes the count, so a back edge checks
    // only what a round can use up.
    int bottomLo[2] = {0, 0};
    int bottomHi[2] = {0, 0};
    int countLo[2] = {0, 0};
    int countHi[2] = {0, 0};
    // The cells each stack holds on arriving here, where an instruction of
    // the segment was planned by them (`exactUsed`): then the check is for
    // that count exactly, not at least `need`.
    int exact[2] = {-1, -1};
    bool exactUsed[2] = {false, false};
    // Outside cached loops the room above and below is not checked here:
    // each instruction that takes a cell at an end checks its own, and
    // makes room as the interpreter's does, so that a stack whose cells
    // drift through its store never sends the run back to the interpreter.
    bool riseByStep[2] = {false, false};
    bool fallByStep[2] = {false, false};
};

struct TFunction {
    int context = 0;
    int table = 0;  // the definitions made before it is called
    int cur = 0;  // the active stack it begins and ends on
    // The cells each stack holds where it is first called (-1: not known),
    // and whether another call finds other counts.
    int exact[2] = {-1, -1};
    bool exactDiffers[2] = {false, false};
    bool called = false;
    std::vector<TItem> body;
    int entry = -1;  // check point
    int inlined = 0;  // most inline levels inside it
    // The last instruction may leave a skip for the caller's next one.
    bool endsWithSkip = false;
};

// A macro table entry the region was planned under.
struct TDependency {
    uint8_t name;
    TCodeView body;  // length 0: no macro
};

struct TRegion {
    std::vector<TContext> contexts;  // [0] is the root loop's code
    TItem root;                      // a Loop: the region runs its rounds
    std::vector<TFunction> functions;
    std::vector<TSegment> points;
    std::vector<TDependency> dependencies;
    // Definitions run in machine code reach the machine's table only when
    // the run leaves it: each exit writes those made since the root's head,
    // which one of these lists holds ([0] is empty).
    std::vector<std::vector<TDependency>> tables;
    // Planned without counts because those it was planned at cannot be
    // the head's (the plan reads more cells than they hold), or its code
    // could not be made by them: worth planning again at the head.
    bool countsFailed = false;
    int inlined = 0;  // most inline levels in the root's own code
    // Steps of the root loop's first round segment is points[root.head].
    int64_t instructions = 0;  // instructions planned, for the size budget
};

// Limits on a region.
inline constexpr int64_t kMaxRegionInstructions = 16384;
inline constexpr int64_t kMaxInlineBody = 160;  // longer bodies become functions
inline constexpr int kMaxInlineDepth = 8;
inline constexpr int kMaxFunctions = 64;
inline constexpr int kMaxCachedCells = 3;
inline constexpr int kMaxExactCells = 3;  // counts the plan may go by

// The region of the loop from `open` to its partner `close` in `code`
// (positions in the code), under the machine's macro table now; none when
// the loop has something no region takes. `cache` false plans no cached
// loops (when their registers do not fit). Where a stack holds few cells
// ("s" on two swaps them in place, on three moves a cell) the plan goes by
// the count it holds now (as the root's head would have it: the machine
// may stand elsewhere, see CountsDiffer), checked exactly at the root's
// head and at a function's entry, unless a round or another call would
// fail that check.
std::optional<TRegion> PlanRegion(const TMachine& machine, const TCodeView& code, TMacroId macro,
                                  int64_t open, int64_t close, bool cache, bool byCounts = true);

// Whether the stacks (active first) hold other counts than the root's head
// was planned by.
bool CountsDiffer(const TRegion& region, int64_t active, int64_t other);
// Whether any check of `region` is for a count exactly.
bool UsesCounts(const TRegion& region);

// Whether an instruction `region` plans stands at a position `marks` marks
// in `buffer`: in its root context between `open` and `close` (positions in
// the root's code), anywhere in the bodies it inlines or calls.
bool HoldsAny(const TRegion& region, int64_t open, int64_t close, const std::vector<bool>& marks,
              const TCodeBuffer* buffer);

// Whether the machine's macro table still holds what `region` was planned
// under.
bool StillValid(const TRegion& region, const TMachine& machine);

}  // namespace duostack
