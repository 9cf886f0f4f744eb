// The table of meaning: every command once, with what each tier and front
// end needs to know of it. The op codes, the dispatch table, the shapes the
// compiled form and the native tier plan with, the value each computing
// command makes, and the help the page and the editors show are all read
// from here; nothing else restates them.
//
// A command's row: X(category, op, character, name, need, short, top, bottom,
//                    other, ends, summary, effect, example, input, writes)
//   need     cells on the active stack its usual rule reads
//   short    what it does with fewer (TShort): Zero, its usual rule with the
//            missing cells read as 0; Keep, nothing; Alone, it pushes
//            AloneValue; Never for a command that reads no cell
//   top      how far the top moves (cells), as far as the rule that reads
//            `need` cells goes
//   bottom   how far the bottom moves ("$" puts a cell below: -1; "s" takes
//            the bottom: +1); the count changes by top - bottom
//   other    cells pushed onto the other stack
//   ends     straight-line code ends after it: it moves the run past text,
//            switches the active stack, or may wait for input
//   summary  what it does, in one line; effect, the stack before and after
//            (top at the right); example, a program, the input line it reads
//            and what it writes (run by the tests)
//
// The rows are grouped by category, and each group is contiguous in TOp, so
// a category's own op enum (TTopOp, TPairOp, ...) is an offset into it.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>

namespace duostack {

using Cell = uint16_t;

// What a command does on a stack holding fewer than the `need` cells its
// usual rule reads.
enum class TShort : uint8_t {
    Never,  // it reads no cell
    Zero,   // its usual rule, each missing cell reading as 0
    Keep,   // nothing: the stack stays as it is
    Alone,  // it pushes AloneValue of its top (a pair command)
};

// clang-format off

// Push a constant.
#define DUOSTACK_PUSH_COMMANDS(X) \
    X(Push, PushZero, '&', "push-zero", 0, Never, 1, 0, 0, false, \
      "push 0", "… → … 0", "&:", "", "0")

// Remove or move cells, computing nothing.
#define DUOSTACK_MOVE_COMMANDS(X) \
    X(Move, Drop, 'x', "drop", 1, Keep, -1, 0, 0, false, \
      "remove the top cell", "a b → a", "&&ix:", "", "0") \
    X(Move, DropSecond, 'X', "drop-second", 2, Keep, -1, 0, 0, false, \
      "remove the cell below the top", "a b → b", "&&iX:", "", "1") \
    X(Move, Swap, '@', "swap", 2, Keep, 0, 0, 0, false, \
      "swap the two top cells", "a b → b a", "&i&@:", "", "1") \
    X(Move, TopToBottom, '$', "top-to-bottom", 1, Keep, -1, -1, 0, false, \
      "move the top cell to the bottom", "a … z → z a …", "&&i$:", "", "0") \
    X(Move, BottomToTop, 's', "bottom-to-top", 1, Keep, 1, 1, 0, false, \
      "move the bottom cell to the top", "a b … z → b … z a", "&i&s:", "", "1")

// Replace the top cell by a value made from it: one value function each.
#define DUOSTACK_TOP_COMMANDS(X) \
    X(Top, Increment, 'i', "increment", 1, Keep, 0, 0, 0, false, \
      "add 1 to the top (65535 becomes 0)", "a → a+1", "&ii:", "", "2") \
    X(Top, Decrement, 'd', "decrement", 1, Keep, 0, 0, 0, false, \
      "subtract 1 from the top (0 becomes 65535)", "a → a−1", "&d:", "", "65535") \
    X(Top, Square, 'q', "square", 1, Keep, 0, 0, 0, false, \
      "square the top; 0 when the square exceeds 2147483647", "a → a²", "&iiiq:", "", "9") \
    X(Top, Double, ',', "double", 1, Keep, 0, 0, 0, false, \
      "double the top (shift left by one bit)", "a → 2a", "&iii,:", "", "6") \
    X(Top, Halve, '.', "halve", 1, Keep, 0, 0, 0, false, \
      "halve the top, rounding down", "a → a÷2", "&iii.:", "", "1") \
    X(Top, Rotate, '<', "rotate", 1, Keep, 0, 0, 0, false, \
      "rotate the top left by one bit within 16 bits", "a → a⟲1", "&d.i<:", "", "1") \
    X(Top, SquareComplement, '~', "square-complement", 1, Keep, 0, 0, 0, false, \
      "square the top plus one; 0 when that exceeds 2147483647", "a → (a+1)²", "&ii~:", "", "9")

// Push a value made from the top two cells, leaving both; with one cell,
// the rule of value::Alone. One value function each.
#define DUOSTACK_PAIR_COMMANDS(X) \
    X(Pair, Add, '+', "add", 2, Alone, 1, 0, 0, false, \
      "push top + second (one cell: a copy of it)", "a b → a b b+a", "&ii&iii+:", "", "5") \
    X(Pair, Subtract, '-', "subtract", 2, Alone, 1, 0, 0, false, \
      "push top − second (one cell: a copy of it)", "a b → a b b−a", "&ii&iii-:", "", "1") \
    X(Pair, Multiply, '*', "multiply", 2, Alone, 1, 0, 0, false, \
      "push top × second (one cell: a copy of it)", "a b → a b b×a", "&ii&iii*:", "", "6") \
    X(Pair, Divide, '/', "divide", 2, Alone, 1, 0, 0, false, \
      "push top ÷ second, rounded down (one cell: a copy of it)", "a b → a b b÷a", \
      "&ii&iiiii/:", "", "2") \
    X(Pair, Remainder, '%', "remainder", 2, Alone, 1, 0, 0, false, \
      "push the remainder of top ÷ second (one cell: a copy of it)", "a b → a b b mod a", \
      "&ii&iiiii%:", "", "1") \
    X(Pair, Greater, '>', "greater", 2, Alone, 1, 0, 0, false, \
      "push 1 if top > second, else 0 (fewer than two cells: 1)", "a b → a b (b>a)", \
      "&ii&iii>:", "", "1") \
    X(Pair, Equal, '=', "equal", 2, Alone, 1, 0, 0, false, \
      "push 1 if top = second, else 0 (one cell: 1 if it is 0)", "a b → a b (b=a)", \
      "&&=:", "", "1")

// Push the number of cells.
#define DUOSTACK_COUNT_COMMANDS(X) \
    X(Count, CountCells, 'n', "count", 0, Never, 1, 0, 0, false, \
      "push the number of cells on the stack", "a b → a b 2", "&&n:", "", "2")

// Jump to the partner bracket on the top cell.
#define DUOSTACK_JUMP_COMMANDS(X) \
    X(Jump, WhileOpen, '[', "while", 1, Zero, 0, 0, 0, false, \
      "if the top is 0, go on after the partner ]", "", "&iii[:d]", "", "321") \
    X(Jump, WhileClose, ']', "end-while", 1, Zero, 0, 0, 0, false, \
      "if the top is not 0, go back to the partner [", "", "&iii[:d]", "", "321") \
    X(Jump, UntilOpen, '(', "until", 1, Zero, 0, 0, 0, false, \
      "if the top is not 0, go on after the partner )", "", "&iii(:)\"done\"", "", "done") \
    X(Jump, UntilClose, ')', "end-until", 1, Zero, 0, 0, 0, false, \
      "if the top is 0, go back to the partner (", "", "&(i:)", "", "1")

// Skip the next instruction on the top cell.
#define DUOSTACK_SKIP_COMMANDS(X) \
    X(Skip, SkipIfZero, '?', "skip-if-zero", 1, Zero, 0, 0, 0, false, \
      "if the top is 0, skip the next instruction", "", "&?i:", "", "0") \
    X(Skip, SkipIfNonZero, '!', "skip-if-nonzero", 1, Zero, 0, 0, 0, false, \
      "if the top is not 0, skip the next instruction", "", "&i!i:", "", "1")

// Write the top cell.
#define DUOSTACK_WRITE_COMMANDS(X) \
    X(Write, WriteNumber, ':', "write-number", 1, Zero, 0, 0, 0, false, \
      "write the top in decimal", "", "&iii:", "", "3") \
    X(Write, WriteCharacter, ';', "write-char", 1, Zero, 0, 0, 0, false, \
      "write the character whose code is the top", "", "&i,,,,,,i;", "", "A")

// Read a line and push what it holds.
#define DUOSTACK_READ_COMMANDS(X) \
    X(Read, ReadNumber, '\'', "read-number", 0, Never, 1, 0, 0, true, \
      "read a line and push the low 8 bits of its number", "… → … n", "':", "300", "44") \
    X(Read, ReadCharacter, '`', "read-char", 0, Never, 1, 0, 0, true, \
      "read a line and push its first character's code (empty line: 65535)", "… → … c", \
      "`:", "A", "65")

// Define a macro.
#define DUOSTACK_DEFINE_COMMANDS(X) \
    X(Define, Define, '{', "define", 0, Never, 0, 0, 0, true, \
      "define the macro named by the next character as the text up to the partner }", "", \
      "{ai:}&aa", "", "12") \
    X(Define, EndDefine, '}', "end-define", 0, Never, 0, 0, 0, false, \
      "end a definition; run, it does nothing", "", "{ai:}&aa", "", "12")

// Write literal text.
#define DUOSTACK_QUOTE_COMMANDS(X) \
    X(Quote, Quote, '"', "quote", 0, Never, 0, 0, 0, true, \
      "write the text up to the next \"", "", "\"hi\"", "", "hi")

// Switch the active stack.
#define DUOSTACK_MODE_COMMANDS(X) \
    X(Mode, SwitchStack, '|', "switch-stack", 0, Never, 0, 0, 0, true, \
      "switch the active stack", "", "&i|&:", "", "0")

// Copy the top cell to the other stack.
#define DUOSTACK_COPY_COMMANDS(X) \
    X(Copy, CopyToOther, 't', "copy-to-other", 1, Zero, 0, 0, 1, false, \
      "push a copy of the top onto the other stack", "a → a (other: … a)", "&iit|:", "", "2")

// Every group, in TOp's order. The category of each group is its name in
// DUOSTACK_CATEGORIES.
#define DUOSTACK_CATEGORIES(C) \
    C(Push, PUSH) C(Move, MOVE) C(Top, TOP) C(Pair, PAIR) C(Count, COUNT) C(Jump, JUMP) \
    C(Skip, SKIP) C(Write, WRITE) C(Read, READ) C(Define, DEFINE) C(Quote, QUOTE) \
    C(Mode, MODE) C(Copy, COPY)

#define DUOSTACK_COMMANDS(X) \
    DUOSTACK_PUSH_COMMANDS(X) DUOSTACK_MOVE_COMMANDS(X) DUOSTACK_TOP_COMMANDS(X) \
    DUOSTACK_PAIR_COMMANDS(X) DUOSTACK_COUNT_COMMANDS(X) DUOSTACK_JUMP_COMMANDS(X) \
    DUOSTACK_SKIP_COMMANDS(X) DUOSTACK_WRITE_COMMANDS(X) DUOSTACK_READ_COMMANDS(X) \
    DUOSTACK_DEFINE_COMMANDS(X) DUOSTACK_QUOTE_COMMANDS(X) DUOSTACK_MODE_COMMANDS(X) \
    DUOSTACK_COPY_COMMANDS(X)
// clang-format on

// "_" is no command: it makes the next instruction run as its command even
// when that character has a macro.
inline constexpr char kRawCharacter = '_';
inline constexpr const char* kRawSummary =
    "run the next instruction as its command even if its character has a macro";
inline constexpr const char* kRawExample = "{a\"x\"}a_a";
inline constexpr const char* kRawWrites = "x";

enum class TOp : uint8_t {
    Nop,     // a character without a command
    Raw,     // "_": sets the raw flag
    Invoke,  // a character with a macro
#define DUOSTACK_OP(category, op, ...) op,
    DUOSTACK_COMMANDS(DUOSTACK_OP)
#undef DUOSTACK_OP
};

enum class TCategory : uint8_t {
    None,  // Nop, Raw, Invoke: no command
#define DUOSTACK_CATEGORY(name, LIST) name,
    DUOSTACK_CATEGORIES(DUOSTACK_CATEGORY)
#undef DUOSTACK_CATEGORY
};

// Each category's own ops, in table order, so that a switch over one names
// exactly the commands of its category.
#define DUOSTACK_SUB_OP(category, op, ...) op,
enum class TMoveOp : uint8_t { DUOSTACK_MOVE_COMMANDS(DUOSTACK_SUB_OP) };
enum class TTopOp : uint8_t { DUOSTACK_TOP_COMMANDS(DUOSTACK_SUB_OP) };
enum class TPairOp : uint8_t { DUOSTACK_PAIR_COMMANDS(DUOSTACK_SUB_OP) };
enum class TJumpOp : uint8_t { DUOSTACK_JUMP_COMMANDS(DUOSTACK_SUB_OP) };
enum class TSkipOp : uint8_t { DUOSTACK_SKIP_COMMANDS(DUOSTACK_SUB_OP) };
enum class TWriteOp : uint8_t { DUOSTACK_WRITE_COMMANDS(DUOSTACK_SUB_OP) };
enum class TReadOp : uint8_t { DUOSTACK_READ_COMMANDS(DUOSTACK_SUB_OP) };
#undef DUOSTACK_SUB_OP

// What a row says, as data.
struct TCommandInfo {
    TOp op;
    char character;
    const char* name;
    TCategory category;
    int8_t need;
    TShort shortRule;
    int8_t top;
    int8_t bottom;
    int8_t other;
    bool ends;
    const char* summary;
    const char* effect;
    const char* example;
    const char* input;
    const char* writes;
};

inline constexpr TCommandInfo kCommands[] = {
// clang-format off
#define DUOSTACK_ROW(category, op, ch, name, need, shortRule, top, bottom, other, ends, summary, \
                     effect, example, input, writes)                                             \
    {TOp::op, ch, name, TCategory::category, need, TShort::shortRule, top, bottom, other, ends,  \
     summary, effect, example, input, writes},
    DUOSTACK_COMMANDS(DUOSTACK_ROW)
#undef DUOSTACK_ROW
// clang-format on
};
inline constexpr int kCommandCount = static_cast<int>(std::size(kCommands));
static_assert(kCommandCount == 36, "every command character has exactly one row");

// The row of a command's op (not of Nop, Raw or Invoke).
constexpr const TCommandInfo& CommandInfo(TOp op) {
    return kCommands[static_cast<uint8_t>(op) - static_cast<uint8_t>(TOp::PushZero)];
}
static_assert([] {
    for (const TCommandInfo& c : kCommands) {
        if (&CommandInfo(c.op) != &c) return false;
    }
    return true;
}());
// A command that reads cells has a rule for fewer, and only a pair command
// has a value alone.
static_assert([] {
    for (const TCommandInfo& c : kCommands) {
        if ((c.need == 0) != (c.shortRule == TShort::Never)) return false;
        if ((c.category == TCategory::Pair) != (c.shortRule == TShort::Alone)) return false;
    }
    return true;
}());
inline constexpr int kOpCount = static_cast<int>(TOp::PushZero) + kCommandCount;

// The characters that pair up (loops, definitions, quoted text): the
// partner finder, the checker and the tiers look for these.
inline constexpr char kWhileOpenCharacter = CommandInfo(TOp::WhileOpen).character;
inline constexpr char kWhileCloseCharacter = CommandInfo(TOp::WhileClose).character;
inline constexpr char kUntilOpenCharacter = CommandInfo(TOp::UntilOpen).character;
inline constexpr char kUntilCloseCharacter = CommandInfo(TOp::UntilClose).character;
inline constexpr char kDefineCharacter = CommandInfo(TOp::Define).character;
inline constexpr char kEndDefineCharacter = CommandInfo(TOp::EndDefine).character;
inline constexpr char kQuoteCharacter = CommandInfo(TOp::Quote).character;

constexpr TCategory CategoryOf(TOp op) {
    return op >= TOp::PushZero ? CommandInfo(op).category : TCategory::None;
}

// A category's own op, from an op of that category.
template <typename TSub>
constexpr TSub SubOp(TOp op, TOp first) {
    return static_cast<TSub>(static_cast<uint8_t>(op) - static_cast<uint8_t>(first));
}
constexpr TMoveOp AsMove(TOp op) { return SubOp<TMoveOp>(op, TOp::Drop); }
constexpr TTopOp AsTop(TOp op) { return SubOp<TTopOp>(op, TOp::Increment); }
constexpr TPairOp AsPair(TOp op) { return SubOp<TPairOp>(op, TOp::Add); }
constexpr TJumpOp AsJump(TOp op) { return SubOp<TJumpOp>(op, TOp::WhileOpen); }
constexpr TSkipOp AsSkip(TOp op) { return SubOp<TSkipOp>(op, TOp::SkipIfZero); }
constexpr TWriteOp AsWrite(TOp op) { return SubOp<TWriteOp>(op, TOp::WriteNumber); }
constexpr TReadOp AsRead(TOp op) { return SubOp<TReadOp>(op, TOp::ReadNumber); }

// How an op moves the stacks when it runs by its usual rule, and whether
// straight-line code ends after it. A macro call and "_" end it too: the
// one runs other code, the other changes what the next character does.
struct TShape {
    int8_t need = 0;
    TShort shortRule = TShort::Never;
    int8_t top = 0;
    int8_t bottom = 0;
    int8_t other = 0;
    bool ends = false;
    constexpr int Delta() const { return top - bottom; }
};
constexpr TShape ShapeOf(TOp op) {
    if (op == TOp::Nop) return {};
    if (op == TOp::Raw || op == TOp::Invoke) return {.ends = true};
    const TCommandInfo& c = CommandInfo(op);
    return {c.need, c.shortRule, c.top, c.bottom, c.other, c.ends};
}
// Each op's shape, by op.
inline constexpr std::array<TShape, kOpCount> kShapes = [] {
    std::array<TShape, kOpCount> shapes{};
    for (int op = 0; op < kOpCount; ++op) {
        shapes[static_cast<size_t>(op)] = ShapeOf(static_cast<TOp>(op));
    }
    return shapes;
}();

// Whether an op on a stack of `cells` cells runs by its rule for fewer than
// it reads, and not by its usual one with missing cells read as 0.
constexpr bool RunsShort(const TShape& shape, int64_t cells) {
    return cells < shape.need &&
           (shape.shortRule == TShort::Keep || shape.shortRule == TShort::Alone);
}

// "s" by the cells the stack holds: on fewer than two nothing moves, two
// swap in place, and on more the bottom cell goes on top, the others
// staying where they are in memory (the bottom rises by one).
enum class TBottomToTop : uint8_t { Stays, Swaps, Moves };
inline constexpr int64_t kBottomToTopSwapCells = 2;
constexpr TBottomToTop BottomToTopOn(int64_t cells) {
    return cells > kBottomToTopSwapCells    ? TBottomToTop::Moves
           : cells == kBottomToTopSwapCells ? TBottomToTop::Swaps
                                            : TBottomToTop::Stays;
}

// Rotates left by one bit within 16 bits: bit 15 becomes bit 0.
constexpr Cell Rotl16(Cell v) { return static_cast<Cell>((v << 1) | (v >> 15)); }

// The largest base whose square is at most 2147483647: the compiled tiers
// compare the base with it.
inline constexpr int64_t kSquareBaseMax = 46340;
static_assert(kSquareBaseMax * kSquareBaseMax <= INT32_MAX &&
              (kSquareBaseMax + 1) * (kSquareBaseMax + 1) > INT32_MAX);

// The values the computing commands make. Each takes and gives cells read
// as 0 to 65535 and keeps the low 16 bits, as a store into a cell does.
namespace value {

// A square through the double-precision power function and a truncating
// conversion: above 2147483647 the conversion gives INT32_MIN, whose low 16
// bits are 0. For these bases the square is exact, so integers give it;
// it exceeds 2147483647 exactly where the base exceeds kSquareBaseMax.
// The square is compared, not the base: the fast loop's code for the base
// compared was a quarter slower on straight arithmetic.
constexpr Cell SquareOf(int64_t base) {
    const int64_t square = base * base;
    return square > INT32_MAX ? 0 : static_cast<Cell>(square);
}
static_assert(SquareOf(kSquareBaseMax) != 0 && SquareOf(kSquareBaseMax + 1) == 0);

constexpr Cell Increment(Cell a) { return static_cast<Cell>(a + 1); }
constexpr Cell Decrement(Cell a) { return static_cast<Cell>(a - 1); }
constexpr Cell Square(Cell a) { return SquareOf(a); }
constexpr Cell Double(Cell a) { return static_cast<Cell>(a * 2); }
constexpr Cell Halve(Cell a) { return static_cast<Cell>(a / 2); }
constexpr Cell Rotate(Cell a) { return Rotl16(a); }
// The complement of a widened to 32 bits is -(a + 1): its square.
constexpr Cell SquareComplement(Cell a) { return SquareOf(int64_t{a} + 1); }

constexpr Cell Add(Cell top, Cell second) { return static_cast<Cell>(top + second); }
constexpr Cell Subtract(Cell top, Cell second) { return static_cast<Cell>(top - second); }
constexpr Cell Multiply(Cell top, Cell second) {
    return static_cast<Cell>(static_cast<uint32_t>(top) * second);
}
// Divide and Remainder need a second cell other than 0 (DividesBySecond).
constexpr Cell Divide(Cell top, Cell second) { return static_cast<Cell>(top / second); }
constexpr Cell Remainder(Cell top, Cell second) { return static_cast<Cell>(top % second); }
constexpr Cell Greater(Cell top, Cell second) { return top > second ? 1 : 0; }
constexpr Cell Equal(Cell top, Cell second) { return top == second ? 1 : 0; }

}  // namespace value

constexpr Cell TopValue(TTopOp op, Cell a) {
    switch (op) {
#define DUOSTACK_TOP_VALUE(category, op, ...) \
    case TTopOp::op: return value::op(a);
        DUOSTACK_TOP_COMMANDS(DUOSTACK_TOP_VALUE)
#undef DUOSTACK_TOP_VALUE
    }
    return a;
}

constexpr Cell PairValue(TPairOp op, Cell top, Cell second) {
    switch (op) {
#define DUOSTACK_PAIR_VALUE(category, op, ...) \
    case TPairOp::op: return value::op(top, second);
        DUOSTACK_PAIR_COMMANDS(DUOSTACK_PAIR_VALUE)
#undef DUOSTACK_PAIR_VALUE
    }
    return 0;
}

// What a pair command pushes when the stack holds fewer than two cells; a
// missing top reads as 0.
constexpr Cell AloneValue(TPairOp op, Cell top) {
    switch (op) {
        case TPairOp::Add:
        case TPairOp::Subtract:
        case TPairOp::Multiply:
        case TPairOp::Divide:
        case TPairOp::Remainder: return top;
        case TPairOp::Greater: return 1;
        case TPairOp::Equal: return top == 0 ? 1 : 0;
    }
    return 0;
}

// Whether a second cell of 0 stops the command (division by zero).
constexpr bool DividesBySecond(TPairOp op) {
    return op == TPairOp::Divide || op == TPairOp::Remainder;
}

// No two commands share a character, and none takes "_".
inline constexpr bool kCharactersDistinct = [] {
    std::array<bool, 256> seen{};
    seen[static_cast<uint8_t>(kRawCharacter)] = true;
    for (const TCommandInfo& c : kCommands) {
        if (seen[static_cast<uint8_t>(c.character)]) return false;
        seen[static_cast<uint8_t>(c.character)] = true;
    }
    return true;
}();
static_assert(kCharactersDistinct, "two commands share a character");

// The op of each character when no macro runs in its place.
inline constexpr std::array<uint8_t, 256> kCommandOps = [] {
    std::array<uint8_t, 256> ops{};
    ops[static_cast<uint8_t>(kRawCharacter)] = static_cast<uint8_t>(TOp::Raw);
    for (const TCommandInfo& c : kCommands) {
        ops[static_cast<uint8_t>(c.character)] = static_cast<uint8_t>(c.op);
    }
    return ops;
}();

// Short name of an op, for traces.
constexpr const char* OpName(TOp op) {
    switch (op) {
        case TOp::Nop: return "nop";
        case TOp::Raw: return "raw";
        case TOp::Invoke: return "macro";
        default: return CommandInfo(op).name;
    }
}

}  // namespace duostack
