// The state as the terminal front ends show it.
#include "host/view.h"

#include <gtest/gtest.h>

#include "engine/source.h"

namespace duostack {
namespace {

TEST(ViewTest, CellsAndStacks) {
    EXPECT_EQ(CellText(72), "72 'H'");
    EXPECT_EQ(CellText(31), "31");
    EXPECT_EQ(CellText(127), "127");
    EXPECT_EQ(CellText(65535), "65535");

    TMachine machine;
    for (const Cell c : {1, 2, 65}) machine.Stack0().PushTop(c);
    EXPECT_EQ(StackText(machine.Stack0(), 5), "65 'A'  2  1");
    EXPECT_EQ(StackText(machine.Stack0(), 2), "65 'A'  2  \u2026 (3 cells)");
    EXPECT_EQ(StacksText(machine, 8), "s0 (active): 65 'A'  2  1\ns1: empty\n");
    machine.SwitchMode();
    machine.SetSkipNext(true);
    EXPECT_EQ(StacksText(machine, 8),
              "s0: 65 'A'  2  1\ns1 (active): empty\nthe next instruction will be skipped\n");
}

TEST(ViewTest, ExcerptsPutACaretUnderTheInstruction) {
    TSourceText source;
    source.raw = "ab\n\t{xyz}q";
    // Position 5 is "y" on line 2, column 4; the tab shows as a dot.
    EXPECT_EQ(ExcerptText(source, 5, 4, 7), "  2 | \u00b7{xyz}q\n    |   ~^~\n");
    EXPECT_EQ(ExcerptText(source, 0, -1, -1, "7"), "  7 | ab\n    | ^\n");
    EXPECT_EQ(ExcerptText(source, 99), "");

    // A long line is cut to a window that holds the caret.
    source.raw = std::string(50, 'a') + "X" + std::string(50, 'b');
    EXPECT_EQ(ExcerptText(source, 50, -1, -1, "", 20),
              "  1 | \u2026" + std::string(6, 'a') + "X" + std::string(13, 'b') + "\u2026\n" +
                  "    |" + std::string(8, ' ') + "^\n");
}

// Both prompt front ends list a macro's body this way: a stretch of its
// program, cut where it gets long.
TEST(ViewTest, MacroBodiesInColumns) {
    TCodeBuffer code;
    LoadCode("x{a\tb}" + std::string(70, 'c'), code);
    EXPECT_EQ(BodyText(TCodeView{&code, 2, 3}), "a\u00b7b");
    EXPECT_EQ(BodyText(TCodeView{&code, 6, 60}), std::string(60, 'c'));
    EXPECT_EQ(BodyText(TCodeView{&code, 6, 61}), std::string(60, 'c') + "\u2026");
    EXPECT_EQ(BodyText(TCodeView{&code, 0, 4}, 2), "x{\u2026");
    EXPECT_EQ(BodyText(TCodeView{&code, 0, 0}), "");
}

}  // namespace
}  // namespace duostack
