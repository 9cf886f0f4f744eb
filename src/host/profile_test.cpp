// --profile's counts: one per executed step, at the position of its
// instruction in the program.
#include "host/profile.h"

#include <gtest/gtest.h>

#include <numeric>

#include "engine/source.h"

namespace duostack {
namespace {

struct TProfiled {
    std::vector<uint64_t> counts;
    uint64_t steps = 0;
    uint64_t elsewhere = 0;
};

TProfiled Profile(const std::string& code, const std::string& input = "") {
    TMachine machine;
    TStringSource in(input);
    TStringSink out;
    TConsole console(in, out);
    auto program = std::make_shared<TCodeBuffer>();
    LoadCode(code, *program);
    TProfiler profiler(program->Length());
    TRunOptions options;
    options.tracer = &profiler;
    TRun run(machine, console, program, options);
    profiler.Attach(run);
    run.Resume();
    const auto counts = profiler.Counts();
    return {{counts.begin(), counts.end()}, run.Steps(), profiler.Elsewhere()};
}

uint64_t StepsWithout(const std::string& code, bool native) {
    TMachine machine;
    TStringSource in;
    TStringSink out;
    TConsole console(in, out);
    TRunOptions options;
    options.native = native;
    options.nativeAfter = 0;
    return RunCode(machine, console, std::make_shared<TCodeBuffer>(code), options).steps;
}

TEST(ProfileTest, EachPositionCountsItsSteps) {
    struct TCase {
        std::string code;
        std::vector<uint64_t> counts;
    };
    const TCase cases[] = {
        // A loop's body and brackets count its rounds; "[" runs again at
        // each back jump.
        {"&iii[:d]", {1, 1, 1, 1, 3, 3, 3, 3}},
        // A macro body counts where its text stands; the name, the "}" and
        // quoted text never run.
        {"{ai}aa\"x\"", {1, 0, 2, 0, 1, 1, 1, 0, 0}},
        // A skipped instruction is no step.
        {"&?:i", {1, 1, 0, 1}},
        // A body that redefines its own macro goes on in the new text (here
        // past its end, so "i" never runs); each text counts at its place.
        {"{a{ad}i}&aa", {1, 0, 1, 0, 1, 0, 0, 0, 1, 1, 1}},
    };
    for (const TCase& c : cases) {
        const TProfiled p = Profile(c.code);
        EXPECT_EQ(p.counts, c.counts) << c.code;
        EXPECT_EQ(std::accumulate(p.counts.begin(), p.counts.end(), uint64_t{0}), p.steps)
            << c.code;
        EXPECT_EQ(p.elsewhere, 0u);
    }
}

TEST(ProfileTest, TheCountsAddUpToTheStepsOfEveryTier) {
    // Nested loops (hot enough for machine code), macros, skips.
    const std::string programs[] = {
        "&ii,,,,,,,[&ii,,,,,,[d]xd]",
        "{a&i?d!x}&iiii,,,,,[ad]",
        "&iiii,,,,[t|&ii,,,[d]x|d]|n[x]",
    };
    for (const std::string& code : programs) {
        const TProfiled p = Profile(code);
        const uint64_t total = std::accumulate(p.counts.begin(), p.counts.end(), uint64_t{0});
        EXPECT_EQ(total, p.steps) << code;
        EXPECT_EQ(total, StepsWithout(code, false)) << code;
        EXPECT_EQ(total, StepsWithout(code, true)) << code;
        EXPECT_GT(total, 1000u) << code;
    }
}

TEST(ProfileTest, HeatViewAndJson) {
    TSourceText source;
    source.name = "p.txt";
    source.raw = "&iii[:d]\n\n{ai}aa";
    TCodeBuffer program;
    LoadCode(source.raw, program);
    const TProfiled p = Profile(source.raw);
    EXPECT_EQ(ProfileText(source, program, p.counts, p.steps, 3),
              "profile of p.txt: 21 steps\n"
              "  1 | &iii[:d]\n"
              "    | 11119999\n"
              "  3 | {ai}aa\n"
              "    | 1 6 11\n"
              "scale:  1 \u22651  6 \u22652  9 \u22653 executions\n"
              "hottest positions:\n"
              "  1:5  '['   3   14.3%\n"
              "  1:6  ':'   3   14.3%\n"
              "  1:7  'd'   3   14.3%\n");
    const std::string json = ProfileJson(source, program, p.counts, p.steps);
    EXPECT_EQ(json.substr(0, 48), "{\"source\": \"p.txt\", \"steps\": 21, \"positions\": [\n");
    EXPECT_NE(json.find("  {\"position\": 10, \"line\": 3, \"column\": 3, \"character\": \"i\", "
                        "\"count\": 2},\n"),
              std::string::npos)
        << json;
    EXPECT_EQ(json.substr(json.size() - 4), "\n]}\n");
    // Positions that never ran are left out.
    EXPECT_EQ(json.find("\"position\": 9,"), std::string::npos);
}

// The scale's steps are where count^8 reaches hottest^level, give or take
// the rounding the view allows: exact powers land on their step, and
// thresholds far from 1 tell a logarithm that is a little off.
TEST(ProfileTest, TheScaleStepsAreLogarithmic) {
    struct TCase {
        uint64_t hottest;
        std::string scale;
    };
    const TCase cases[] = {
        {256, "scale:  1 \u22651  2 \u22652  3 \u22654  4 \u22658  5 \u226516  6 \u226532  7 \u226564"
              "  8 \u2265128  9 \u2265256 executions\n"},
        {1'000'000'000'000,
         "scale:  1 \u22651  2 \u226532  3 \u22651000  4 \u226531623  5 \u22651000000  6 \u226531622777"
         "  7 \u2265999999997  8 \u226531622776493  9 \u2265999999996547 executions\n"},
        // Fewer counts than levels: some levels have no count of their own.
        {7, "scale:  1 \u22651  3 \u22652  5 \u22653  6 \u22654  7 \u22655  8 \u22656  9 \u22657 executions\n"},
    };
    TSourceText source;
    source.name = "hot";
    source.raw = std::string(1, 'i');
    TCodeBuffer program;
    LoadCode(source.raw, program);
    for (const TCase& c : cases) {
        const std::vector<uint64_t> counts{c.hottest};
        const std::string text = ProfileText(source, program, counts, c.hottest, 0);
        EXPECT_NE(text.find(c.scale), std::string::npos) << c.hottest << "\n" << text;
    }
}

TEST(ProfileTest, LongLinesComeInRowsAndCharactersAreEscaped) {
    TSourceText source;
    source.name = "long";
    // 80 code bytes on one line: a row of 72 columns, then the rest with
    // its column.
    source.raw = std::string(79, 'i') + "\"";
    TCodeBuffer program;
    LoadCode(source.raw, program);
    std::vector<uint64_t> counts(80, 1);
    const std::string text = ProfileText(source, program, counts, 80, 0);
    EXPECT_NE(text.find("\n     1 | " + std::string(72, 'i') + "\n       | " + std::string(72, '9')),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  1:73 | iiiiiii\"\n       | 99999999\n"), std::string::npos) << text;
    const std::string json = ProfileJson(source, program, counts, 80);
    EXPECT_NE(json.find("\"character\": \"\\\"\""), std::string::npos) << json;
}

}  // namespace
}  // namespace duostack
