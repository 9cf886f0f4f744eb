// The commands, group by group: what each does to the stacks and to the
// console, including the cells a program may ask for that are not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/native.h"
#include "engine/native_region.h"
#include "engine/run.h"
#include "support/engine_harness.h"

namespace duostack {
namespace {

using testing::RunFrom;
using testing::RunProgram;
using testing::TStart;

using TCells = std::vector<Cell>;

struct TStackCase {
    std::string code;
    TCells before, after;  // the active stack, bottom first
};

// The same program from the same start in the step-at-a-time loop and in
// `tier`: the same output, stop, step count and stacks.
void ExpectSameAsReference(const TStart& start, const std::string& code, TRunOptions tier,
                           const char* what) {
    TStart reference = start;
    reference.options.compiled = false;
    TStart other = start;
    other.options = tier;
    const auto r = RunFrom(reference, code);
    const auto o = RunFrom(other, code);
    EXPECT_EQ(o.out, r.out) << what << ": " << code;
    EXPECT_EQ(o.result.stop, r.result.stop) << what << ": " << code;
    EXPECT_EQ(o.result.steps, r.result.steps) << what << ": " << code;
    EXPECT_EQ(o.result.position, r.result.position) << what << ": " << code;
    EXPECT_EQ(o.stack0, r.stack0) << what << ": " << code;
    EXPECT_EQ(o.stack1, r.stack1) << what << ": " << code;
}

// Where the native tier meets a case: `code` (run with stack `mode`
// active) inside a loop on the other stack that is compiled at once and runs
// twice (the first round in the interpreter, the second in machine code);
// inside a nest compiled as one region; and as a macro's body called from
// such a loop, inlined when short and, padded with characters that are no
// command, a compiled function. Definitions cannot be bodies themselves.
std::vector<std::pair<const char*, std::string>> NativeShapes(const std::string& code, int mode) {
    std::vector<std::pair<const char*, std::string>> shapes = {
        {"in a native loop", "&ii[|" + code + "|d]"},
        {"in a native nest", "&ii[&i[|" + code + "|d]xd]"},
    };
    if (code.find_first_of("{}") == std::string::npos) {
        const std::string names = "MNQWZ";
        const char name = *std::find_if(names.begin(), names.end(), [&](char n) {
            return code.find(n) == std::string::npos;
        });
        const std::string call = std::string("}&ii[|") + name + "|d]";
        shapes.push_back({"in an inlined body", std::string("{") + name + code + call});
        shapes.push_back(
            {"in a called body", std::string("{") + name + code +
                                     std::string(static_cast<size_t>(kMaxInlineBody) + 1, ' ') +
                                     call});
    }
    // The loop's cell on the stack the case leaves alone.
    if (mode == 0) {
        for (auto& shape : shapes) shape.second = "|" + shape.second + "|";
    }
    return shapes;
}

// Every case in every tier: the compiled loop and the native tier run it as
// it stands, and the native tier in each of the shapes above, so a wrong
// lowering of a command fails its case.
void ExpectInEveryTier(const TStart& start, const std::string& code, int mode) {
    const std::string program = mode == 0 ? code : "|" + code;
    TRunOptions compiled;
    compiled.native = false;
    ExpectSameAsReference(start, program, compiled, "compiled loop");
    TRunOptions native;
    native.nativeAfter = 0;
    ExpectSameAsReference(start, program, native, "as built");
    native.maxSteps = 10'000;  // a case that feeds the loop's own cell may not end
    for (const auto& [what, shape] : NativeShapes(code, mode)) {
        ExpectSameAsReference(start, shape, native, what);
    }
}

// Runs every case once in each mode: the active stack goes from `before` to
// `after`, and the other stack keeps its cells.
void ExpectOnActiveStack(const std::vector<TStackCase>& cases) {
    const TCells other = {4242, 17};
    for (const auto& c : cases) {
        const auto o0 = RunFrom({.stack0 = c.before, .stack1 = other}, c.code);
        EXPECT_EQ(o0.result.stop, TStop::End) << c.code;
        EXPECT_EQ(o0.stack0, c.after) << "mode 0: " << c.code;
        EXPECT_EQ(o0.stack1, other) << "mode 0: " << c.code;
        ExpectInEveryTier({.stack0 = c.before, .stack1 = other}, c.code, 0);

        const auto o1 = RunFrom({.stack0 = other, .stack1 = c.before}, "|" + c.code);
        EXPECT_EQ(o1.result.stop, TStop::End) << c.code;
        EXPECT_EQ(o1.stack1, c.after) << "mode 1: " << c.code;
        EXPECT_EQ(o1.stack0, other) << "mode 1: " << c.code;
        ExpectInEveryTier({.stack0 = other, .stack1 = c.before}, c.code, 1);
    }
}

// The shapes above do run machine code, so the cases test it.
TEST(CommandTableTest, NativeShapesReachMachineCode) {
    if (TNativeTier::Create() == nullptr) GTEST_SKIP() << "this build has no native tier";
    for (const int mode : {0, 1}) {
        for (const auto& [what, shape] : NativeShapes("i", mode)) {
            TMachine machine;
            TStringSource source;
            TStringSink sink;
            TConsole console(source, sink);
            TRunOptions options;
            options.nativeAfter = 0;
            TRun run(machine, console, std::make_shared<TCodeBuffer>(shape), options);
            EXPECT_EQ(run.Resume(), TRunStatus::Ended) << what;
            EXPECT_GT(run.NativeEntries(), 0u) << what << ": " << shape;
        }
    }
}

// The help every front end shows is true: each command's example writes
// what its row says, and so does the raw flag's.
TEST(CommandTableTest, ExamplesWriteWhatTheHelpSays) {
    for (const TCommandInfo& c : kCommands) {
        const auto o = RunProgram(c.example, std::string(c.input) + "\n");
        EXPECT_EQ(o.result.stop, TStop::End) << c.name;
        EXPECT_EQ(o.out, c.writes) << c.name << ": " << c.example;
        EXPECT_NE(std::string(c.example).find(c.character), std::string::npos) << c.name;
    }
    EXPECT_EQ(RunProgram(kRawExample).out, kRawWrites);
}

// The squares follow the power function and the truncating conversion, for
// every cell.
TEST(CommandTableTest, SquaresAreThoseOfThePowerFunction) {
    for (int32_t a = 0; a <= 65535; ++a) {
        const auto viaPow = [](int32_t base) {
            return static_cast<Cell>(TruncToInt(std::pow(static_cast<double>(base), 2.0)));
        };
        ASSERT_EQ(TopValue(TTopOp::Square, static_cast<Cell>(a)), viaPow(a)) << a;
        ASSERT_EQ(TopValue(TTopOp::SquareComplement, static_cast<Cell>(a)), viaPow(~a)) << a;
    }
}

// A row's shape is what the step-at-a-time loop does with that many cells:
// the count moves by top - bottom, the other stack by `other`, and a
// command whose top cell moves down reads no cell above the new top.
TEST(CommandTableTest, ShapesAreWhatTheCommandsDo) {
    for (const TCommandInfo& c : kCommands) {
        if (c.category == TCategory::Jump || c.category == TCategory::Read ||
            c.category == TCategory::Define || c.category == TCategory::Quote ||
            c.category == TCategory::Mode) {
            continue;
        }
        SCOPED_TRACE(c.name);
        // Enough cells, none 0 (no jump, skip or division by zero).
        const TCells before = {7, 5, 3};
        const auto o = RunFrom({.stack0 = before}, std::string(1, c.character));
        ASSERT_EQ(o.result.stop, TStop::End);
        EXPECT_EQ(static_cast<int>(o.stack0.size()) - 3, c.top - c.bottom);
        EXPECT_EQ(static_cast<int>(o.stack1.size()), c.other);
        const TShape shape = ShapeOf(c.op);
        EXPECT_EQ(shape.Delta(), c.top - c.bottom);
        // With fewer cells than it needs, the missing-cell rules apply: no
        // cell that is not there is changed or removed.
        if (c.need > 0) {
            const TCells short_(static_cast<size_t>(c.need - 1), 9);
            const auto few = RunFrom({.stack0 = short_}, std::string(1, c.character));
            EXPECT_EQ(few.result.stop, TStop::End);
            ASSERT_GE(few.stack0.size(), short_.size());
            EXPECT_TRUE(std::equal(short_.begin(), short_.end(), few.stack0.begin()));
        }
    }
}

TEST(StackCommandsTest, MoveAndRemoveCells) {
    ExpectOnActiveStack({
        {"&", {}, {0}},
        {"&&", {5}, {5, 0, 0}},
        {"x", {1, 2, 3}, {1, 2}},
        {"X", {1, 2, 3}, {1, 3}},
        {"X", {5, 9}, {9}},
        {"@", {1, 2, 3}, {1, 3, 2}},
        {"@", {5, 9}, {9, 5}},
        {"$", {1, 2, 3}, {3, 1, 2}},
        {"s", {1, 2, 3}, {2, 3, 1}},
        {"$", {7}, {7}},
        {"s", {7}, {7}},
        {"$s", {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"ss", {1, 2, 3}, {3, 1, 2}},
        // "&+X" is the idiom for duplicating the top.
        {"&+X", {3, 8}, {3, 8, 8}},
    });
}

TEST(StackCommandsTest, MissingCellsLeaveTheStackAlone) {
    ExpectOnActiveStack({
        {"x", {}, {}},
        {"X", {}, {}},
        {"X", {5}, {5}},
        {"@", {}, {}},
        {"@", {5}, {5}},
        {"$", {}, {}},
        {"s", {}, {}},
        {"i", {}, {}},
        {"d", {}, {}},
        {"q", {}, {}},
        {",", {}, {}},
        {".", {}, {}},
        {"<", {}, {}},
        {"~", {}, {}},
        // A missing top reads as 0 for the commands that push.
        {"+", {}, {0}},
        {"-", {}, {0}},
        {"*", {}, {0}},
        {"/", {}, {0}},
        {"%", {}, {0}},
        {"=", {}, {1}},
        {">", {}, {1}},
        // And after the no-ops the stack is still usable.
        {"xX@$s&i", {}, {1}},
    });
}

TEST(ArithmeticTest, InPlaceCommandsChangeOnlyTheTop) {
    const struct {
        std::string code;
        Cell before, after;
    } cases[] = {
        {"i", 0, 1},         {"i", 65535, 0},     {"d", 1, 0},      {"d", 0, 65535},
        {",", 1, 2},         {",", 65535, 65534}, {",", 32768, 0},  {".", 65535, 32767},
        {".", 6, 3},         {".", 1, 0},         {"<", 1, 2},      {"<", 32768, 1},
        {"<", 65535, 65535}, {"<", 16385, 32770}, {"<<", 49152, 3},
    };
    std::vector<TStackCase> table;
    for (const auto& c : cases) table.push_back({c.code, {9, c.before}, {9, c.after}});
    ExpectOnActiveStack(table);
}

TEST(ArithmeticTest, SquaresFollowTheWorkedTable) {
    // "q" squares the top, "~" squares top + 1; a square above 2147483647
    // stores 0.
    const struct {
        Cell before, square, squareOfComplement;
    } rows[] = {
        {0, 0, 1},
        {1, 1, 4},
        {2, 4, 9},
        {255, 65025, 0},
        {256, 0, 513},
        {1000, 16960, 18961},
        {46339, 15881, 43024},
        {46340, 43024, 0},
        {46341, 0, 0},
        {65535, 0, 0},
    };
    std::vector<TStackCase> table;
    for (const auto& r : rows) {
        table.push_back({"q", {r.before}, {r.square}});
        table.push_back({"~", {r.before}, {r.squareOfComplement}});
    }
    ExpectOnActiveStack(table);
}

TEST(ArithmeticTest, TwoOperandCommandsPushAboveTheirOperands) {
    // Top against second: [2, 7] has 7 on top, so "/" is 7 / 2.
    ExpectOnActiveStack({
        {"+", {2, 7}, {2, 7, 9}},
        {"-", {2, 7}, {2, 7, 5}},
        {"*", {2, 7}, {2, 7, 14}},
        {"/", {2, 7}, {2, 7, 3}},
        {"%", {2, 7}, {2, 7, 1}},
        {">", {2, 7}, {2, 7, 1}},
        {"=", {2, 7}, {2, 7, 0}},
        {"-", {7, 2}, {7, 2, 65531}},
        {"/", {7, 2}, {7, 2, 0}},
        {"%", {7, 2}, {7, 2, 2}},
        {">", {7, 2}, {7, 2, 0}},
        {"=", {4, 4}, {4, 4, 1}},
        {">", {4, 4}, {4, 4, 0}},
        // Cells compare unsigned.
        {">", {1, 65535}, {1, 65535, 1}},
        {">", {65535, 1}, {65535, 1, 0}},
        // Results keep their low 16 bits.
        {"*", {300, 300}, {300, 300, 24464}},
        {"*", {65535, 65535}, {65535, 65535, 1}},
        {"+", {65535, 1}, {65535, 1, 0}},
        {"-", {5, 3}, {5, 3, 65534}},
        {"/", {3, 65535}, {3, 65535, 21845}},
        {"%", {7, 65535}, {7, 65535, 1}},
        // A zero on top is a dividend, not a divisor.
        {"/", {5, 0}, {5, 0, 0}},
        {"%", {5, 0}, {5, 0, 0}},
        // Cells below the two operands take no part.
        {"/", {9, 2, 7}, {9, 2, 7, 3}},
        {"-", {0, 2, 7}, {0, 2, 7, 5}},
    });
}

// Comparisons with a known value on either side, in registers or not, as
// unsigned cells.
TEST(ArithmeticTest, ComparisonsWithKnownValues) {
    ExpectOnActiveStack({
        {"&>", {5}, {5, 0, 0}},
        {"&d>", {5}, {5, 65535, 1}},
        {"&iiiiiii@>", {9}, {7, 9, 1}},
        {"&iiiiiii@>", {7}, {7, 7, 0}},
        {"&d@>", {5}, {65535, 5, 0}},
        {"&d@>", {65535}, {65535, 65535, 0}},
        {"&=", {0}, {0, 0, 1}},
        {"&=", {3}, {3, 0, 0}},
        {"&iii@=", {3}, {3, 3, 1}},
        {"&iii@=", {4}, {3, 4, 0}},
        // Both in registers.
        {"i@i@>", {3, 5}, {4, 6, 1}},
        {"i@d@>", {4, 5}, {3, 6, 1}},
        {"i@i@=", {4, 3}, {5, 4, 0}},
        {"i@i@=", {4, 4}, {5, 5, 1}},
        {"@i@=", {4, 5}, {5, 5, 1}},
    });
    // Each of them in machine code, not refused by it.
    if (TNativeTier::Create() == nullptr) return;
    for (const char* code : {"&>", "&d>", "&iiiiiii@>", "&d@>", "&=", "&iii@=", "i@i@>", "@i@="}) {
        for (const auto& [what, shape] : NativeShapes(code, 0)) {
            TMachine machine;
            machine.Stack0().PushTop(4);
            machine.Stack0().PushTop(5);
            TStringSource source;
            TStringSink sink;
            TConsole console(source, sink);
            TRunOptions options;
            options.nativeAfter = 0;
            options.maxSteps = 10'000;
            TRun run(machine, console, std::make_shared<TCodeBuffer>(shape), options);
            run.Resume();
            EXPECT_GT(run.NativeEntries(), 0u) << what << ": " << shape;
        }
    }
}

TEST(ArithmeticTest, OneCellRules) {
    ExpectOnActiveStack({
        // One cell: a copy of it, with no arithmetic, even for a 0 divisor.
        {"+", {1}, {1, 1}},
        {"-", {0}, {0, 0}},
        {"-", {7}, {7, 7}},
        {"*", {0}, {0, 0}},
        {"*", {300}, {300, 300}},
        {"/", {0}, {0, 0}},
        {"/", {5}, {5, 5}},
        {"%", {0}, {0, 0}},
        {"%", {5}, {5, 5}},
        // ">" pushes 1; "=" tells whether the cell is 0.
        {">", {0}, {0, 1}},
        {">", {5}, {5, 1}},
        {"=", {0}, {0, 1}},
        {"=", {1}, {1, 0}},
    });
}

TEST(ArithmeticTest, DivisionByZeroIsAnErrorStop) {
    const struct {
        std::string code;
        std::string dumped;  // the code in which the stop happened
        int64_t position;    // of "/" or "%" in it
    } cases[] = {
        {"\"ab\"&&i/\"never\"", "\"ab\"&&i/\"never\"", 7},
        {"\"ab\"&&i%\"never\"", "\"ab\"&&i%\"never\"", 7},
        // In a macro the body is what the stop reports.
        {"{a&&i%\"never\"}\"ab\"a\"never\"", "&&i%\"never\"", 3},
    };
    for (const auto& c : cases) {
        const auto o = RunProgram(c.code);
        EXPECT_EQ(o.result.stop, TStop::DivisionByZero) << c.code;
        EXPECT_EQ(o.result.where.ToText(), BytesToText(c.dumped)) << c.code;
        EXPECT_EQ(o.result.position, c.position) << c.code;
        EXPECT_EQ(StopMessage(o.result), u"ERROR: division by zero");
        // Output written before arrives; the stack is as the command found it.
        EXPECT_EQ(o.out, "ab") << c.code;
        EXPECT_EQ(o.stack0, (TCells{0, 1})) << c.code;
    }
}

struct TTraceCase {
    std::string code;
    TCells start;  // stack 0 before the run
    std::string out;
    TCells end;  // stack 0 after it
    TStop stop = TStop::End;
};

void ExpectTraces(const std::vector<TTraceCase>& cases) {
    for (const auto& c : cases) {
        const auto o = RunFrom({.stack0 = c.start}, c.code);
        EXPECT_EQ(o.result.stop, c.stop) << c.code;
        EXPECT_EQ(o.out, c.out) << c.code;
        EXPECT_EQ(o.stack0, c.end) << c.code;
    }
}

TEST(ControlFlowTest, Loops) {
    ExpectTraces({
        // "]" whose partner is at position 0 lands on -1; the run goes on at 0.
        {"[:d]", {3}, "321", {0}},
        // "(" ... ")" repeats while the top is 0: the body leaves the flag
        // 0 while the count is not yet 0.
        {"&iii&(x:d=)", {}, "321", {0, 1}},
        // Forward jumps continue after the partner.
        {"&[\"no\"]\"yes\"", {}, "yes", {0}},
        {"&i(\"no\")\"yes\"", {}, "yes", {1}},
        // Nested loops: each "]" goes back to its own "[".
        {"&ii[\"<\"&ii[:d]x\">\"d]", {}, "<21><21>", {0}},
        // An until loop inside a while loop; neither sees the other's brackets.
        {"&ii[&(\"z\"i)x:d]", {}, "z2z1", {0}},
    });
}

TEST(ControlFlowTest, Skips) {
    ExpectTraces({
        {"&!i:", {}, "1", {1}},
        {"&i!i:", {}, "1", {1}},
        {"&i?i:", {}, "2", {2}},
        // A skipped macro character does not run its macro.
        {"{a\"A\"}&?a\"b\"", {}, "b", {0}},
        {"{a\"A\"}&i?a\"b\"", {}, "Ab", {1}},
        // A skipped "]" makes no test: the loop ends with its top not 0.
        {"&ii[d!]\"out\"", {}, "out", {1}},
    });
}

TEST(ControlFlowTest, AnEmptyStackHasATopOfZero) {
    ExpectTraces({
        {"[\"no\"]\"yes\"", {}, "yes", {}},
        {"(\"body\"&i)", {}, "body", {1}},
        {"?&&", {}, "", {0}},
        {"!&&", {}, "", {0, 0}},
        // Jumps not taken need no partner.
        {"]\"ok\"", {}, "ok", {}},
        {"(\"ok\"", {}, "ok", {}},
        // ")" on an empty stack jumps back, and here has nowhere to go.
        {"\"a\")", {}, "a", {}, TStop::MissingPartner},
    });
}

TEST(ControlFlowTest, JumpsInsideMacroBodies) {
    ExpectTraces({
        // The loop's "[" is the body's first character.
        {"{a[:d]}&iiia\"|\"", {}, "321|", {0}},
        // A loop in a body that calls a macro with a loop of its own.
        {"{b&ii[\".\"d]x}{a[b:d]}&iia", {}, "..2..1", {0}},
        // Landing before position 0 clears the raw flag: once "b" has given
        // "[" a macro, the "[" at the body's start runs that macro. The body
        // belongs to "_", so a look at the byte in front of it would see "_".
        {"{b{[\"M\"}}{_[:db]}&ii_", {}, "2M1", {0}},
    });
    // A "]" in a body looks for its "[" in that body only, although the main
    // program has one in front of the macro character.
    const auto o = RunProgram("\"x\"&i[{a]}a");
    EXPECT_EQ(o.result.stop, TStop::MissingPartner);
    EXPECT_EQ(o.result.sought, u'[');
    EXPECT_EQ(o.result.where.ToText(), u"]");
    EXPECT_EQ(o.out, "x");
}

TEST(InputTest, ApostrophePushesTheLow8BitsOfTheNumber) {
    const struct {
        std::string line;
        Cell pushed;
    } cases[] = {
        {"42\n", 42},    {"300\n", 44}, {"-1\n", 255},  {"-300\n", 212},
        {"256\n", 0},    {"abc\n", 0},  {"\n", 0},      {"  7 up\n", 7},
        {"$1ff\n", 255}, {"%101\n", 5}, {"12\r\n", 12},
    };
    for (const auto& c : cases) {
        const auto o = RunFrom({.stack0 = {9}, .input = c.line}, "'");
        EXPECT_EQ(o.result.stop, TStop::End) << c.line;
        EXPECT_EQ(o.stack0, (TCells{9, c.pushed})) << c.line;
        EXPECT_EQ(o.out, "") << c.line;
    }
}

TEST(InputTest, BackquotePushesTheFirstCharacterCode) {
    const struct {
        std::string line;
        Cell pushed;
    } cases[] = {
        {"A\n", 65},
        {"xyz\n", 120},
        {" a\n", 32},
        {"7\n", 55},
        {"\n", 65535},
        {"\r\n", 65535},
        {"\xc3\xa9t\xc3\xa9\n", 233},
        {"\xe2\x82\xac\n", 8364},
    };
    for (const auto& c : cases) {
        const auto o = RunFrom({.stack0 = {9}, .input = c.line}, "`");
        EXPECT_EQ(o.result.stop, TStop::End) << c.line;
        EXPECT_EQ(o.stack0, (TCells{9, c.pushed})) << c.line;
        EXPECT_EQ(o.out, "") << c.line;
    }
}

TEST(InputTest, EachReadTakesTheNextLineOntoTheActiveStack) {
    const auto o = RunProgram("\"a\"'|`|'\"b\"", "1\nBee\n3\n");
    EXPECT_EQ(o.result.stop, TStop::End);
    EXPECT_EQ(o.stack0, (TCells{1, 3}));
    EXPECT_EQ(o.stack1, (TCells{66}));
    // No prompt: only what the program writes.
    EXPECT_EQ(o.out, "ab");
}

TEST(OutputTest, ColonWritesTheTopInDecimal) {
    const struct {
        TCells stack;
        std::string bytes;
    } cases[] = {
        {{}, "0"}, {{0}, "0"}, {{7}, "7"}, {{100}, "100"}, {{1, 65535}, "65535"},
    };
    for (const auto& c : cases) {
        const auto o = RunFrom({.stack0 = c.stack}, ":");
        EXPECT_EQ(o.out, c.bytes);
        EXPECT_EQ(o.stack0, c.stack);
    }
}

TEST(OutputTest, SemicolonWritesTheCharacterInUtf8) {
    const struct {
        TCells stack;
        std::string bytes;
    } cases[] = {
        {{65}, "A"},
        {{}, std::string(1, '\0')},
        {{0}, std::string(1, '\0')},
        // A line feed leaves as 13 10; a carriage return alone stays alone.
        {{10}, "\r\n"},
        {{13}, "\r"},
        {{127}, "\x7f"},
        {{128}, "\xc2\x80"},
        {{233}, "\xc3\xa9"},
        {{2047}, "\xdf\xbf"},
        {{2048}, "\xe0\xa0\x80"},
        {{8364}, "\xe2\x82\xac"},
        // A surrogate code is encoded by itself.
        {{55296}, "\xed\xa0\x80"},
        {{65535}, "\xef\xbf\xbf"},
    };
    for (const auto& c : cases) {
        const auto o = RunFrom({.stack0 = c.stack}, ";");
        EXPECT_EQ(o.out, c.bytes);
        EXPECT_EQ(o.stack0, c.stack);
    }
}

TEST(OutputTest, QuoteWritesItsTextAndRunsNothing) {
    const struct {
        std::string code;
        std::string out;
    } cases[] = {
        {"\"\"", ""},
        {"\"Hi\"", "Hi"},
        {"\"i&x\"", "i&x"},
        {"\"a[b](c){d}\"", "a[b](c){d}"},
        {"\"a\"\"b\"", "ab"},
        {"\"\xe9\"", "\xc3\xa9"},
        {"{a\"hi\"}aa", "hihi"},
    };
    for (const auto& c : cases) {
        const auto o = RunProgram(c.code);
        EXPECT_EQ(o.result.stop, TStop::End) << c.code;
        EXPECT_EQ(o.out, c.out) << c.code;
        EXPECT_TRUE(o.stack0.empty()) << c.code;
    }
    // The run goes on after the closing quote.
    EXPECT_EQ(RunProgram("\"\"&i:").out, "1");
}

TEST(CountTest, PushesTheCellsBelowIt) {
    ExpectOnActiveStack({
        {"n", {}, {0}},
        {"nn", {}, {0, 1}},
        {"n", {5, 6, 7}, {5, 6, 7, 3}},
    });
    // The count keeps its low 16 bits.
    const auto full = RunFrom({.stack0 = TCells(65535, 7)}, "n");
    ASSERT_EQ(full.stack0.size(), 65536u);
    EXPECT_EQ(full.stack0.back(), 65535);
    const auto over = RunFrom({.stack0 = TCells(65536, 7)}, "n");
    ASSERT_EQ(over.stack0.size(), 65537u);
    EXPECT_EQ(over.stack0.back(), 0);
}

TEST(ModeTest, SwitchAndCopy) {
    const struct {
        std::string code;
        TCells start0;
        std::string out;
        TCells end0, end1;
    } cases[] = {
        {"&it|:", {}, "1", {1}, {1}},
        {"||&", {}, "", {0}, {}},
        {"|&iit", {}, "", {2}, {2}},
        {"t|t", {5}, "", {5, 5}, {5}},
        // A missing top copies as 0.
        {"t", {}, "", {}, {0}},
        {"|t", {}, "", {0}, {}},
        // The mode holds across a macro's return.
        {"{a|}&ia&ii:", {}, "2", {1}, {2}},
    };
    for (const auto& c : cases) {
        const auto o = RunFrom({.stack0 = c.start0}, c.code);
        EXPECT_EQ(o.result.stop, TStop::End) << c.code;
        EXPECT_EQ(o.out, c.out) << c.code;
        EXPECT_EQ(o.stack0, c.end0) << c.code;
        EXPECT_EQ(o.stack1, c.end1) << c.code;
    }
}

TEST(DefineTest, NamingAndBodies) {
    const struct {
        std::string code;
        std::string out;
    } cases[] = {
        // "{{i}}" names "{" with the body "i}": "{" then runs "i" and "}".
        {"{{i}}&{:", "1"},
        // A later definition replaces the whole body.
        {"{ai}{ad}&a:", "65535"},
        // A byte above 127 can name a macro.
        {"{\xe9i}&\xe9:", "1"},
        // A definition inside a body is made only when the body runs.
        {"{b{ai}}&a:", "0"},
        {"{b{ai}}&ba:", "1"},
        {"{b{c{d\"D\"}}}bcd", "D"},
        {"{a{b\"B\"}b}ab", "BB"},
        // A body that redefines its own name ends there: the new text is
        // shorter than the position after the definition. The next call
        // runs the new text.
        {"{a{a\"new\"}\"old\"}aa", "new"},
        {"{a{a:}i}&aa", "0"},
        // Emptied by a macro it called, the caller ends on return.
        {"{b{a}}{abi}&a:", "0"},
    };
    for (const auto& c : cases) {
        const auto o = RunProgram(c.code);
        EXPECT_EQ(o.result.stop, TStop::End) << c.code;
        EXPECT_EQ(o.out, c.out) << c.code;
    }
}

}  // namespace
}  // namespace duostack
