// The command line: what each argument list means, and what it rejects.
#include "host/cli.h"

#include <getopt.h>
#include <gtest/gtest.h>

namespace duostack {
namespace {

// One command line and the options it must give. Rows are filled by position, so the order of the
// fields matters; `native` comes last with a default, and only rows with --no-jit, or its
// shortened form, spell it out.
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

// Parses each row and compares seven fields of the result. The flag for a named source and the two
// profile fields are left to FrontEndsAndProfile.
TEST(CommandLineTest, Accepted) {
    using A = TCliAction;
    // In the eval column {} means that no -e was given, while "" means -e with empty code. Rows
    // with -e or with help or version expect "code.txt" because the source name is then never
    // read.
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
        // Short options bundle; the one that takes a value takes the rest of
        // the bundle, or the next argument when nothing is left of it.
        {{"-pe", "&:"}, A::Run, "code.txt", "&:", true, false, 0},
        {{"-pe&:"}, A::Run, "code.txt", "&:", true, false, 0},
        {{"-p", "-e", "&:"}, A::Run, "code.txt", "&:", true, false, 0},
        {{"-ep"}, A::Run, "code.txt", "p", false, false, 0},
        {{"-ppp", "x"}, A::Run, "x", {}, true, false, 0},
        {{"-e", ""}, A::Run, "code.txt", "", false, false, 0},
        {{"--eval="}, A::Run, "code.txt", "", false, false, 0},
        // Long names shorten to any prefix of one option alone, with the
        // value joined or separate.
        {{"--pla", "x"}, A::Run, "x", {}, true, false, 0},
        {{"--pl", "--tr", "--no", "x"}, A::Run, "x", {}, true, true, 0, false},
        {{"--ev", "&:"}, A::Run, "code.txt", "&:", false, false, 0},
        {{"--e=&:"}, A::Run, "code.txt", "&:", false, false, 0},
        {{"--max=3", "x"}, A::Run, "x", {}, false, false, 3},
        {{"--ch", "x"}, A::Check, "x", {}, false, false, 0},
        {{"--h"}, A::Help, "code.txt", {}, false, false, 0},
        {{"--vers"}, A::Version, "code.txt", {}, false, false, 0},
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
        {{"--dap"}, A::Dap, "code.txt", {}, false, false, 0},
        {{"--da", "--no-jit"}, A::Dap, "code.txt", {}, false, false, 0, false},
        {{"--lsp"}, A::Lsp, "code.txt", {}, false, false, 0},
        // After the source name it is ignored like any other word.
        {{"x", "--no-jit"}, A::Run, "x", {}, false, false, 0, true},
        {{"-h"}, A::Help, "code.txt", {}, false, false, 0},
        {{"--help", "--bogus"}, A::Help, "code.txt", {}, false, false, 0},
        {{"-p", "--version"}, A::Version, "code.txt", {}, true, false, 0},
        {{"-V"}, A::Version, "code.txt", {}, false, false, 0},
        {{"-pV"}, A::Version, "code.txt", {}, true, false, 0},
        // Help ends parsing, so what follows it in the bundle is never read.
        {{"-hz"}, A::Help, "code.txt", {}, false, false, 0},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        const TCliParse parse = ParseCommandLine(c.args);
        // An assertion, not an expectation: after a refused line the fields below would only add
        // noise, so the test ends at the first such row.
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

// Pins the exact text of each message, including the option names in it and their order. A line
// accepted by mistake fails as well, since its error is empty.
TEST(CommandLineTest, Rejected) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x", "prog.txt"}, "unknown option '-x'"},
        // In a bundle, the option at fault is named alone.
        {{"-pz"}, "unknown option '-z'"},
        {{"-p-"}, "unknown option '--'"},
        {{"-pe"}, "option '-e' needs an argument"},
        {{"--plain=yes"}, "option '--plain' takes no argument"},
        // A shortened name is named in full once it is known.
        {{"--pl="}, "option '--plain' takes no argument"},
        {{"--ev"}, "option '--eval' needs an argument"},
        {{"--max"}, "option '--max-steps' needs an argument"},
        {{"--plainer"}, "unknown option '--plainer'"},
        // The empty name is a prefix of every option.
        {{"--=x"},
         "option '--' is ambiguous; possibilities: '--help' '--version' '--eval' '--plain' "
         "'--max-steps' '--trace' '--no-jit' '--check' '--interactive' '--debug' '--profile' '--dap' "
         "'--lsp'"},
        {{"--p", "x"}, "option '--p' is ambiguous; possibilities: '--plain' '--profile'"},
        // One action at a time; the same one twice is no conflict.
        {{"-i", "--debug", "x"}, "options '--interactive' and '--debug' exclude each other"},
        {{"--check", "-i"}, "options '--check' and '--interactive' exclude each other"},
        {{"--debug", "--check", "x"}, "options '--debug' and '--check' exclude each other"},
        {{"--lsp", "--dap"}, "options '--lsp' and '--dap' exclude each other"},
        // The prompt and the debugger run programs their own way.
        {{"--profile", "--debug", "x"}, "option '--profile' cannot be used with '--debug'"},
        {{"-i", "--profile=p.json"}, "option '--profile' cannot be used with '--interactive'"},
        {{"--check", "--profile", "x"}, "option '--profile' cannot be used with '--check'"},
        {{"--trace", "--debug", "x"}, "option '--trace' cannot be used with '--debug'"},
        {{"--profile=", "x"}, "option '--profile=' needs a file name after \"=\""},
        {{"--debug=1", "x"}, "option '--debug' takes no argument"},
        {{"--d", "x"}, "option '--d' is ambiguous; possibilities: '--debug' '--dap'"},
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
    // Only the start of the message is looked for, which leaves the explanation in parentheses
    // free to change. "12x" fails because x is no suffix and so is read as a digit.
    EXPECT_NE(bad.error.find("invalid step count '12x' for --max-steps"), std::string::npos)
        << bad.error;
}


// Covers the choice of action and the options that Accepted does not compare. The rows for
// --profile show both forms of its optional value, and that the last one given decides:
// "--profile=a --profile" ends with no file.
TEST(CommandLineTest, FrontEndsAndProfile) {
    struct TCase {
        std::vector<std::string> args;
        TCliAction action;
        // True only when parsing reached a source word and no -e was given; "-- code.txt" counts
        // although it names the default.
        bool sourceGiven;
        bool profile;
        std::string profileFile;
        bool trace = false;
    };
    using A = TCliAction;
    const TCase cases[] = {
        {{"-i"}, A::Interactive, false, false, ""},
        {{"--interactive", "prog.txt"}, A::Interactive, true, false, ""},
        {{"-pi", "-i"}, A::Interactive, false, false, ""},
        // -i runs -e code first; the source name is then ignored.
        {{"-ie", "&i", "x"}, A::Interactive, false, false, ""},
        {{"-i", "--trace"}, A::Interactive, false, false, "", true},
        {{"--debug", "prog.txt"}, A::Debug, true, false, ""},
        {{"--de", "--de"}, A::Debug, false, false, ""},
        {{"--profile", "prog.txt"}, A::Run, true, true, ""},
        // An optional value comes only after "=": a separate word is the source.
        {{"--profile", "out.json"}, A::Run, true, true, ""},
        {{"--prof=out.json", "x"}, A::Run, true, true, "out.json"},
        {{"--profile=a", "--profile", "x"}, A::Run, true, true, ""},
        {{"--profile", "--trace", "-p", "x"}, A::Run, true, true, "", true},
        {{"x"}, A::Run, true, false, ""},
        {{"--", "code.txt"}, A::Run, true, false, ""},
    };
    for (const TCase& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        const TCliParse parse = ParseCommandLine(c.args);
        ASSERT_TRUE(parse.Ok()) << shown << ": " << parse.error;
        EXPECT_EQ(parse.options.action, c.action) << shown;
        EXPECT_EQ(parse.options.sourceGiven, c.sourceGiven) << shown;
        EXPECT_EQ(parse.options.profile, c.profile) << shown;
        EXPECT_EQ(parse.options.profileFile, c.profileFile) << shown;
        EXPECT_EQ(parse.options.trace, c.trace) << shown;
    }
}

#ifdef __GLIBC__
// glibc's getopt_long with "+" as the reference for how arguments split into
// options, values and the source name.
TCliParse ParseWithGetopt(const std::vector<std::string>& args) {
    // With a null flag field getopt_long returns the letter in the last field, so a long option
    // and its short form share one case below. m, t, n, c, d, P, D and L are return codes alone:
    // the option string lacks them, so "-t" is still refused. The all-zero row marks the end of
    // the table.
    static const option kLong[] = {
        {"help", no_argument, nullptr, 'h'},      {"version", no_argument, nullptr, 'V'},
        {"eval", required_argument, nullptr, 'e'}, {"plain", no_argument, nullptr, 'p'},
        {"max-steps", required_argument, nullptr, 'm'}, {"trace", no_argument, nullptr, 't'},
        {"no-jit", no_argument, nullptr, 'n'},    {"check", no_argument, nullptr, 'c'},
        {"interactive", no_argument, nullptr, 'i'}, {"debug", no_argument, nullptr, 'd'},
        {"profile", optional_argument, nullptr, 'P'}, {"dap", no_argument, nullptr, 'D'},
        {"lsp", no_argument, nullptr, 'L'},             {nullptr, 0, nullptr, 0},
    };
    // getopt_long wants an argv of writable strings with the program name first, which
    // ParseCommandLine's list leaves out. The copy provides both.
    std::vector<std::string> words = args;
    words.insert(words.begin(), "duostack");
    std::vector<char*> argv;
    // The pointers are taken after the insert and `words` does not change size again, because
    // growing it could move the strings and leave the pointers dangling.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    optind = 0;  // 0 starts glibc's scan afresh
    // Keeps getopt_long from printing its own messages, as many cases are meant to be refused.
    opterr = 0;

    TCliParse parse;
    TCliOptions& o = parse.options;
    // The "+" stops the scan at the first word that is no option; without it glibc would move
    // later options forward, and "x -p" would set plain. -1 means that the options have ended.
    for (int c; (c = getopt_long(argc, argv.data(), "+hVe:pi", kLong, nullptr)) != -1;) {
        switch (c) {
            // Returns at once, as ParseCommandLine does, so a faulty option after it, as in "-Vz"
            // or "-hp --bogus", is not seen and the source keeps its default.
            case 'h': o.action = TCliAction::Help; return parse;
            case 'V': o.action = TCliAction::Version; return parse;
            case 'e': o.eval = optarg; break;
            case 'p': o.plain = true; break;
            case 't': o.trace = true; break;
            case 'n': o.native = false; break;
            // A later action simply replaces an earlier one. getopt_long knows nothing of options
            // that exclude each other, so the cases compared must not combine them.
            case 'c': o.action = TCliAction::Check; break;
            case 'i': o.action = TCliAction::Interactive; break;
            case 'd': o.action = TCliAction::Debug; break;
            case 'P':
                o.profile = true;
                // optarg is null when --profile came without "=", and a std::string must not be
                // built from a null pointer.
                o.profileFile = optarg != nullptr ? optarg : "";
                break;
            case 'D': o.action = TCliAction::Dap; break;
            case 'L': o.action = TCliAction::Lsp; break;
            case 'm':
                // Numbers are read by the parser's own ParseStepCount, so this comparison checks
                // how words are split and not how counts are read; StepCountTest does that.
                if (!ParseStepCount(optarg, o.maxSteps)) parse.error = "bad count";
                break;
            // getopt_long returns '?' for an unknown or ambiguous option, a missing value or an
            // unwanted one. The text is arbitrary, as only Ok() is compared for refused lines.
            default: parse.error = "rejected"; break;
        }
        if (!parse.Ok()) return parse;
    }
    // After the scan optind is the index of the first word left, past a "--" if there was one.
    // sourceGiven is not set here, so the comparison leaves it out.
    if (optind < argc && !o.eval) o.source = argv[optind];
    return parse;
}

// Runs both parsers on the same words and asks for the same verdict and, when accepted, the same
// options.
TEST(CommandLineTest, SplitsAsGetoptLongDoes) {
    // The rows hold what both sides should agree on. Two rules of ParseCommandLine's own, the
    // refusal of "--profile=" and of options that exclude each other, have no row here, since
    // getopt_long accepts them; Rejected covers those. "-pVe" is accepted although e lacks a
    // value, because V ends parsing first.
    const std::vector<std::string> cases[] = {
        {},
        {"-pe", "&:", "x"},
        {"-pe&:", "x"},
        {"-ep", "x"},
        {"-pep"},
        {"-e", "-p", "x"},
        {"-e", "--", "x"},
        {"-p", "-", "-e", "x"},
        {"-", "-p"},
        {"--", "-"},
        {"--", "--", "-p"},
        {"-p", "--", "-e", "x"},
        {"x", "-p"},
        {"", "-p"},
        {"-pVe"},
        {"-Vz"},
        {"-hp", "--bogus"},
        {"-pz", "-h"},
        {"-p-"},
        {"-e"},
        {"-pe"},
        {"-"},
        {"---"},
        {"---p"},
        {"--p"},
        {"--pl", "--pla", "--plai", "--plain", "x"},
        {"--pl=1"},
        {"--e", "c", "x"},
        {"--e=", "x"},
        {"--eval", "--plain"},
        {"--eval=--plain", "x"},
        {"--ev"},
        {"--m", "5k", "x"},
        {"--max-steps=", "x"},
        {"--max-steps", "0"},
        {"--max=3", "--t", "--n", "--c", "x"},
        {"--no-jit=", "x"},
        {"--=x"},
        {"--="},
        {"--x"},
        {"--helpme"},
        {"--h", "--bogus"},
        {"--ver", "x"},
        {"-V", "-h"},
        {"-\xff"},
        {"-pi", "x"},
        {"-ip", "x"},
        {"-ie&", "x"},
        {"--i", "x"},
        {"--de"},
        {"--d", "x"},
        {"--p", "x"},
        {"--pr", "x"},
        {"--prof=out.json", "x"},
        {"--profile", "out.json"},
        {"--profile=--plain"},
        {"--interactive=1"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += "[" + a + "]";
        const TCliParse want = ParseWithGetopt(args);
        const TCliParse got = ParseCommandLine(args);
        ASSERT_EQ(got.Ok(), want.Ok()) << shown << ": " << got.error;
        // Both refused the line, and that is all the two have in common: the messages differ and
        // the options stop at whatever was read before the fault.
        if (!want.Ok()) continue;
        const TCliOptions& o = got.options;
        EXPECT_EQ(o.action, want.options.action) << shown;
        EXPECT_EQ(o.source, want.options.source) << shown;
        EXPECT_EQ(o.eval, want.options.eval) << shown;
        EXPECT_EQ(o.plain, want.options.plain) << shown;
        EXPECT_EQ(o.trace, want.options.trace) << shown;
        EXPECT_EQ(o.native, want.options.native) << shown;
        EXPECT_EQ(o.maxSteps, want.options.maxSteps) << shown;
        EXPECT_EQ(o.profile, want.options.profile) << shown;
        EXPECT_EQ(o.profileFile, want.options.profileFile) << shown;
    }
}
#endif

// Checks the accepted range to its edges, and that a refusal leaves the caller's variable alone.
TEST(StepCountTest, SuffixesAreDecimal) {
    // "007" is seven because the digits are decimal whatever they start with. The last two rows
    // are the largest counts that fit, without a suffix and with G; their literals need the u
    // because they do not fit a signed 64-bit integer.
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
        // Starts at 0, which no good row expects, so a call that returned true without writing the
        // count would be noticed.
        uint64_t count = 0;
        EXPECT_TRUE(ParseStepCount(text, count)) << text;
        EXPECT_EQ(count, want) << text;
    }
    // Suffixes are case-sensitive: "1K", "1m" and "1g" fail, while k, M and G are accepted. The
    // digits of "18446744074G" fit by themselves, and it fails only on the scale.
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
        // 42 is a marker: a refused text has to leave it as it was. ParseCommandLine passes the
        // maxSteps option itself as `count`, so a partial write would show up there.
        uint64_t count = 42;
        EXPECT_FALSE(ParseStepCount(text, count)) << text;
        EXPECT_EQ(count, 42u) << text;
    }
}

}  // namespace
}  // namespace duostack
