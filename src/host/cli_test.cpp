// The command line: what each argument list means, and what it rejects.
#include "host/cli.h"

#include <gtest/gtest.h>

namespace duostack {
namespace {

struct TParseCase {
    std::vector<std::string> args;
    TCliAction action;
    std::string source;
    std::optional<std::string> eval;
    bool plain;
    bool trace;
    uint64_t maxSteps;
    bool native = true;
};

TEST(CommandLineTest, Accepted) {
    using A = TCliAction;
    const TParseCase cases[] = {
        {{}, A::Run, "code.txt", {}, false, false, 0},
        {{"prog.txt"}, A::Run, "prog.txt", {}, false, false, 0},
        // Everything after the source name is left alone, options included.
        {{"prog.txt", "-p", "--bogus"}, A::Run, "prog.txt", {}, false, false, 0},
        {{"-p", "prog.txt"}, A::Run, "prog.txt", {}, true, false, 0},
        {{"--plain", "--trace", "x"}, A::Run, "x", {}, true, true, 0},
        {{"--max-steps", "1000", "x"}, A::Run, "x", {}, false, false, 1000},
        {{"--max-steps=2k", "x"}, A::Run, "x", {}, false, false, 2000},
        {{"-e", "\"hi\""}, A::Run, "code.txt", "\"hi\"", false, false, 0},
        {{"--eval", "&:", "-p"}, A::Run, "code.txt", "&:", true, false, 0},
        {{"--eval=&:"}, A::Run, "code.txt", "&:", false, false, 0},
        {{"-e&:"}, A::Run, "code.txt", "&:", false, false, 0},
        // The value of -e is taken as it stands, even when it looks like an option.
        {{"-e", "--help"}, A::Run, "code.txt", "--help", false, false, 0},
        // With -e the source position is ignored like the rest.
        {{"-e", "&", "prog.txt"}, A::Run, "code.txt", "&", false, false, 0},
        // A later -e replaces an earlier one.
        {{"-e", "a", "-e", "b"}, A::Run, "code.txt", "b", false, false, 0},
        {{"--", "-p"}, A::Run, "-p", {}, false, false, 0},
        {{"-p", "--", "--", "x"}, A::Run, "--", {}, true, false, 0},
        {{"-"}, A::Run, "-", {}, false, false, 0},
        {{""}, A::Run, "", {}, false, false, 0},
        {{"--check", "prog.txt"}, A::Check, "prog.txt", {}, false, false, 0},
        {{"--no-jit", "prog.txt"}, A::Run, "prog.txt", {}, false, false, 0, false},
        // Given twice, and in any place among the others.
        {{"--no-jit", "-p", "--no-jit", "--trace", "x"}, A::Run, "x", {}, true, true, 0, false},
        {{"--no-jit", "--check", "x"}, A::Check, "x", {}, false, false, 0, false},
        // After the source name it is ignored like any other word.
        {{"x", "--no-jit"}, A::Run, "x", {}, false, false, 0, true},
        {{"-h"}, A::Help, "code.txt", {}, false, false, 0},
        {{"--help", "--bogus"}, A::Help, "code.txt", {}, false, false, 0},
        {{"-p", "--version"}, A::Version, "code.txt", {}, true, false, 0},
        {{"-V"}, A::Version, "code.txt", {}, false, false, 0},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        const TCliParse parse = ParseCommandLine(c.args);
        ASSERT_TRUE(parse.Ok()) << shown << ": " << parse.error;
        const TCliOptions& o = parse.options;
        EXPECT_EQ(o.action, c.action) << shown;
        EXPECT_EQ(o.source, c.source) << shown;
        EXPECT_EQ(o.eval, c.eval) << shown;
        EXPECT_EQ(o.plain, c.plain) << shown;
        EXPECT_EQ(o.trace, c.trace) << shown;
        EXPECT_EQ(o.maxSteps, c.maxSteps) << shown;
        EXPECT_EQ(o.native, c.native) << shown;
    }
}

TEST(CommandLineTest, Rejected) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x", "prog.txt"}, "unknown option '-x'"},
        // Short flags are not bundled.
        {{"-pV"}, "unknown option '-pV'"},
        {{"--plain=yes"}, "option '--plain' takes no argument"},
        {{"--no-jit=1"}, "option '--no-jit' takes no argument"},
        {{"--no-jit", "--jit"}, "unknown option '--jit'"},
        {{"--bogus=1"}, "unknown option '--bogus'"},
        {{"-e"}, "option '-e' needs an argument"},
        {{"-p", "--eval"}, "option '--eval' needs an argument"},
        {{"--max-steps"}, "option '--max-steps' needs an argument"},
        // An error before --help wins; parsing goes in order.
        {{"--bogus", "--help"}, "unknown option '--bogus'"},
    };
    for (const auto& [args, message] : cases) {
        const TCliParse parse = ParseCommandLine(args);
        EXPECT_EQ(parse.error, message) << args[0];
    }
    const TCliParse bad = ParseCommandLine({"--max-steps", "12x", "prog.txt"});
    EXPECT_NE(bad.error.find("invalid step count '12x' for --max-steps"), std::string::npos)
        << bad.error;
}

TEST(StepCountTest, SuffixesAreDecimal) {
    const std::pair<std::string, uint64_t> good[] = {
        {"1", 1},
        {"1000", 1000},
        {"007", 7},
        {"1k", 1'000},
        {"5M", 5'000'000},
        {"3G", 3'000'000'000},
        {"18446744073709551615", 18'446'744'073'709'551'615u},
        {"18446744073G", 18'446'744'073'000'000'000u},
    };
    for (const auto& [text, want] : good) {
        uint64_t count = 0;
        EXPECT_TRUE(ParseStepCount(text, count)) << text;
        EXPECT_EQ(count, want) << text;
    }
    const char* const bad[] = {
        "",
        "0",
        "0k",
        "k",
        "-1",
        "+1",
        " 1",
        "1 ",
        "1.5",
        "1K",
        "1m",
        "1g",
        "1kk",
        "1e3",
        "0x10",
        // Past 64 bits, by digits and by suffix.
        "18446744073709551616",
        "99999999999999999999",
        "18446744074G",
    };
    for (const char* text : bad) {
        uint64_t count = 42;
        EXPECT_FALSE(ParseStepCount(text, count)) << text;
        EXPECT_EQ(count, 42u) << text;
    }
}

}  // namespace
}  // namespace duostack
