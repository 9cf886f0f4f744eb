/*
 * Turns a list of arguments into a filled options record or an error message, and holds the help
 * and version texts. ParseCommandLine walks the arguments from the left, finds each option in one
 * constexpr table by letter or by name, and applies it to the record at once, so a later option
 * can overwrite an earlier one. Parsing stops at the first error, at help or version, or at the
 * first word that is no option. Checks between options that may come in either order run after the
 * walk.
 */
#include "host/cli.h"

#include <limits>

#include "engine/native.h"
#include "host/version.h"

namespace duostack {

namespace {

// Each id stands for one row of kOptions and one case in apply, so a new option needs all three,
// and its line in UsageText.
enum class TOptionId : uint8_t {
    Help,
    Version,
    Eval,
    Plain,
    MaxSteps,
    Trace,
    NoJit,
    Check,
    Interactive,
    Debug,
    Profile,
    Dap,
    Lsp,
};

// getopt_long's no_argument, required_argument and optional_argument: an
// optional value comes only after "=".
enum class TValue : uint8_t { None, Required, Optional };

// One option as the lookups see it. Both names are stored without dashes, and short names must
// differ, since FindShort returns the first row that matches.
struct TOptionSpec {
    char shortName;  // 0: a long name only
    std::string_view longName;
    TValue value;
    TOptionId id;
};

// As getopt_long would have them: the optstring "+hVe:pi" and these long names.
constexpr TOptionSpec kOptions[] = {
    {'h', "help", TValue::None, TOptionId::Help},
    {'V', "version", TValue::None, TOptionId::Version},
    {'e', "eval", TValue::Required, TOptionId::Eval},
    {'p', "plain", TValue::None, TOptionId::Plain},
    {0, "max-steps", TValue::Required, TOptionId::MaxSteps},
    {0, "trace", TValue::None, TOptionId::Trace},
    {0, "no-jit", TValue::None, TOptionId::NoJit},
    {0, "check", TValue::None, TOptionId::Check},
    {'i', "interactive", TValue::None, TOptionId::Interactive},
    {0, "debug", TValue::None, TOptionId::Debug},
    {0, "profile", TValue::Optional, TOptionId::Profile},
    {0, "dap", TValue::None, TOptionId::Dap},
    {0, "lsp", TValue::None, TOptionId::Lsp},
};

// The option that chose the action, by its long name, for the message when
// two of them meet.
std::string_view ActionOption(TCliAction action) {
    // The switch names every action and has no default, so a compiler that checks enum switches
    // can point out a new one left out here.
    switch (action) {
        case TCliAction::Check: return "--check";
        case TCliAction::Interactive: return "--interactive";
        case TCliAction::Debug: return "--debug";
        case TCliAction::Dap: return "--dap";
        case TCliAction::Lsp: return "--lsp";
        case TCliAction::Run:
        case TCliAction::Help:
        case TCliAction::Version: break;
    }
    return "";
}

const TOptionSpec* FindShort(char name) {
    for (const TOptionSpec& spec : kOptions) {
        // Rows with only a long name hold 0 here, so without the first test a NUL character inside
        // an argument would match --max-steps, the first such row.
        if (spec.shortName != 0 && spec.shortName == name) return &spec;
    }
    return nullptr;
}

// A long name, written whole or shortened to a prefix of one option alone.
// On failure `error` says why.
const TOptionSpec* FindLong(std::string_view name, std::string& error) {
    std::vector<const TOptionSpec*> found;
    for (const TOptionSpec& spec : kOptions) {
        if (spec.longName == name) return &spec;
        // substr stops at the end of a shorter long name, so "plainer" is compared with "plain"
        // and does not match. An empty name, as in "--=x", equals the empty prefix of every row
        // and so ends up ambiguous.
        if (spec.longName.substr(0, name.size()) == name) found.push_back(&spec);
    }
    const std::string shown = "--" + std::string(name);
    if (found.empty()) {
        error = "unknown option '" + shown + "'";
        return nullptr;
    }
    if (found.size() > 1) {
        error = "option '" + shown + "' is ambiguous; possibilities:";
        for (const TOptionSpec* spec : found) error += " '--" + std::string(spec->longName) + "'";
        return nullptr;
    }
    return found[0];
}

}  // namespace

// Strips one suffix, reads the rest as decimal digits, and multiplies at the end. `count` is
// written only on success, so a caller's earlier value survives a failure.
bool ParseStepCount(std::string_view text, uint64_t& count) {
    uint64_t scale = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'k': scale = 1'000; break;
            case 'M': scale = 1'000'000; break;
            case 'G': scale = 1'000'000'000; break;
            default: break;
        }
        // A scale other than 1 also means that a suffix was seen. Only one is removed: in "1kk"
        // the remaining "k" then fails the digit test, and "k" alone leaves nothing.
        if (scale != 1) text.remove_suffix(1);
    }
    if (text.empty()) return false;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(ch - '0');
        // Asks whether value * 10 + digit would pass kMax without computing it, since unsigned
        // overflow would wrap silently. With 1844674407370955161 read so far, a next digit 5 gives
        // exactly kMax and passes; for 6 the limit drops to 1844674407370955160 and the number is
        // refused.
        if (value > (kMax - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // Zero is refused because maxSteps uses 0 for no limit. The division guards the product below:
    // for G, kMax / scale is 18446744073, so 18446744073G fits and 18446744074G does not.
    if (value == 0 || value > kMax / scale) return false;
    count = value * scale;
    return true;
}

TCliParse ParseCommandLine(const std::vector<std::string>& args) {
    TCliParse parse;
    TCliOptions& o = parse.options;
    auto fail = [&parse](std::string message) {
        parse.error = std::move(message);
        return parse;
    };
    // Check, Interactive and Debug each say what the process does; one of
    // them may be given, more than once.
    auto choose = [&](TCliAction action) {
        // Run doubles as "nothing chosen yet". The message names the earlier option first and by
        // its long name, so "-i --debug" reports '--interactive' and '--debug'.
        if (o.action != TCliAction::Run && o.action != action) {
            parse.error = "options '" + std::string(ActionOption(o.action)) + "' and '" +
                          std::string(ActionOption(action)) + "' exclude each other";
            return false;
        }
        o.action = action;
        return true;
    };
    // Takes one option with its value (`hasValue`: an optional one was
    // given); false when parsing ends here, with an action (help, version)
    // or an error.
    auto apply = [&](const TOptionSpec& spec, const std::string& value, bool hasValue) {
        switch (spec.id) {
            // Help and version bypass choose, so they override an action picked earlier: "--check
            // --help" is plain help. The false returned here leaves the error empty, so the caller
            // gets an Ok() result.
            case TOptionId::Help: o.action = TCliAction::Help; return false;
            case TOptionId::Version: o.action = TCliAction::Version; return false;
            // Assigning even an empty string engages the optional, and that, not the text, is what
            // later marks the run as having -e code.
            case TOptionId::Eval: o.eval = value; return true;
            case TOptionId::Plain: o.plain = true; return true;
            case TOptionId::Trace: o.trace = true; return true;
            case TOptionId::NoJit: o.native = false; return true;
            case TOptionId::Check: return choose(TCliAction::Check);
            case TOptionId::Interactive: return choose(TCliAction::Interactive);
            case TOptionId::Debug: return choose(TCliAction::Debug);
            case TOptionId::Profile:
                // A bare --profile and "--profile=" both arrive with an empty value; hasValue
                // alone tells them apart.
                if (hasValue && value.empty()) {
                    parse.error = "option '--profile=' needs a file name after \"=\"";
                    return false;
                }
                o.profile = true;
                // Also clears a name from an earlier --profile=FILE when this one has none, so the
                // last one given decides.
                o.profileFile = value;
                return true;
            case TOptionId::Dap: return choose(TCliAction::Dap);
            case TOptionId::Lsp: return choose(TCliAction::Lsp);
            case TOptionId::MaxSteps:
                if (ParseStepCount(value, o.maxSteps)) return true;
                parse.error = "invalid step count '" + value +
                              "' for --max-steps (a positive whole number, "
                              "optionally with k, M or G)";
                return false;
        }
        return true;
    };

    size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // "-" alone, like any word without a leading dash, is the source name.
        if (arg.size() < 2 || arg[0] != '-') break;
        // From here on i points at the argument after the current one, which both branches below
        // may take as a value.
        ++i;

        if (arg[1] == '-') {
            const std::string_view body = std::string_view(arg).substr(2);
            const size_t equals = body.find('=');
            // Without "=" equals is npos, and substr then takes the whole body. Only the first "="
            // splits, so the value may contain more of them.
            const std::string_view name = body.substr(0, equals);
            std::string error;
            const TOptionSpec* spec = FindLong(name, error);
            if (spec == nullptr) return fail(error);
            const std::string full = "--" + std::string(spec->longName);
            std::string value;
            const bool hasValue = equals != std::string_view::npos;
            if (hasValue) {
                if (spec->value == TValue::None) {
                    return fail("option '" + full + "' takes no argument");
                }
                value = body.substr(equals + 1);
            } else if (spec->value == TValue::Required) {
                // The next argument is taken whatever it looks like: "--eval --plain" runs the
                // code "--plain". An optional value never gets here, so the word after a bare
                // --profile stays in place as the source.
                if (i == args.size()) return fail("option '" + full + "' needs an argument");
                value = args[i++];
            }
            // False means finished, not failed: parse may hold an error or a completed help or
            // version request. Returning here skips the source name and the checks at the end.
            if (!apply(*spec, value, hasValue)) return parse;
            continue;
        }

        // A bundle of short options; one that takes a value takes the rest
        // of the bundle, or the next argument when nothing is left.
        for (size_t k = 1; k < arg.size(); ++k) {
            const TOptionSpec* spec = FindShort(arg[k]);
            const std::string shown = std::string("-") + arg[k];
            if (spec == nullptr) return fail("unknown option '" + shown + "'");
            std::string value;
            if (spec->value == TValue::Required) {
                if (k + 1 < arg.size()) {
                    value = arg.substr(k + 1);
                } else if (i < args.size()) {
                    value = args[i++];
                } else {
                    return fail("option '" + shown + "' needs an argument");
                }
                // Ends the loop, since the rest of the bundle was the value. In "-pe&:" p is
                // applied, e takes "&:", and neither character of it is looked up.
                k = arg.size();
            }
            // hasValue matters only to --profile, which has no short name, so an empty -e value
            // passed as false here is still stored.
            if (!apply(*spec, value, !value.empty())) return parse;
        }
    }
    // With -e there is no source file, so the source name is ignored too.
    if (i < args.size() && !o.eval) {
        o.source = args[i];
        o.sourceGiven = true;
    }
    // The debugger and the prompt run the program their own way.
    if (o.action == TCliAction::Interactive || o.action == TCliAction::Debug ||
        o.action == TCliAction::Check) {
        const std::string with = std::string(ActionOption(o.action));
        // These checks wait until all options are read, so "--profile --debug" and "--debug
        // --profile" fail alike.
        if (o.profile) return fail("option '--profile' cannot be used with '" + with + "'");
        if (o.trace && o.action == TCliAction::Debug) {
            return fail("option '--trace' cannot be used with '" + with + "'");
        }
    }
    return parse;
}

// Written by hand, not built from kOptions: a change to an option, to the default source name or
// to the suffixes of ParseStepCount has to be repeated here.
std::string UsageText() {
    return "Usage: duostack [OPTIONS] [SOURCE] [IGNORED...]\n"
           "\n"
           "Runs the program in SOURCE (default code.txt); \"-\" reads it from standard\n"
           "input. A name without a \"/\" is looked up beside the executable, then in the\n"
           "current directory; a name with a \"/\" is taken as given. A first line that\n"
           "begins with \"#!\" is skipped, so a program can be an executable script.\n"
           "\n"
           "Options come before SOURCE; \"--\" ends them, and arguments after SOURCE are\n"
           "ignored. Short options bundle (-pe CODE, -peCODE); a long option may be\n"
           "shortened to any unambiguous prefix, with its value after \"=\" or separate.\n"
           "\n"
           "Options:\n"
           "  -e, --eval CODE     run CODE instead of a source file; messages call it \"-e\"\n"
           "  -p, --plain         only the program's output on stdout, line feeds as\n"
           "                      written; no banner, no final prompt; our messages go to\n"
           "                      stderr, each one line beginning \"duostack: \"\n"
           "      --max-steps N   stop with \"ERROR: step limit reached\" after N steps;\n"
           "                      N may end in k (10^3), M (10^6) or G (10^9)\n"
           "      --trace         write one line per executed step to stderr\n"
           "      --no-jit        run the interpreter alone: no hot loop is compiled to\n"
           "                      machine code\n"
           "      --check         report unmatched brackets, braces and quotes; run nothing\n"
           "  -i, --interactive   read lines of code at a prompt and run each on one machine\n"
           "                      that keeps its stacks, mode, flags and macros; a named\n"
           "                      SOURCE (or -e CODE) runs first; \\help lists the\n"
           "                      prompt's own commands\n"
           "      --debug         run SOURCE under the terminal debugger: commands on\n"
           "                      standard input, gdb's short forms among them (b, c, s,\n"
           "                      n, p, l, q; \"help\" lists them), the program's output\n"
           "                      on stdout, the debugger's lines on stderr\n"
           "      --profile[=FILE]\n"
           "                      count executions per position; after the run, show the\n"
           "                      program with its hot spots on stderr, or write the\n"
           "                      counts to FILE as JSON\n"
           "      --dap           serve an editor's debugger (Debug Adapter Protocol) on\n"
           "                      stdin and stdout; see docs/editors.md\n"
           "      --lsp           serve an editor's language help (Language Server\n"
           "                      Protocol) on stdin and stdout: unmatched pairs as you\n"
           "                      type, hover, macro definitions; see docs/editors.md\n"
           "  -h, --help          print this help and exit\n"
           "  -V, --version       print the version and exit\n"
           "\n"
           "Without --plain, duostack waits at a final \">\" prompt for one line before it\n"
           "exits; if standard input has ended there, it exits at once, with status 0\n"
           "after a normal run.\n"
           "\n"
           "A bracket without a partner is an error only when a jump actually searches\n"
           "for the partner; --check reports every one.\n"
           "\n"
           "Exit status:\n"
           "  0    normal end; --check found nothing unmatched\n"
           "  1    the source could not be loaded, the program stopped with an error,\n"
           "       or --check found something unmatched\n"
           "  2    bad command line\n"
           "  255  standard input ended while the program awaited a line, or output failed\n"
           "\n"
           "The language is described in language.md, installed with the documentation;\n"
           "see also duostack(1).\n";
}

std::string VersionText() {
    return std::string("duostack ") + kVersion + "\nnative tier: " + TNativeTier::Status() + "\n";
}

}  // namespace duostack
