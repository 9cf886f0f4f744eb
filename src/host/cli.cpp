#include "host/cli.h"

#include <limits>

#include "engine/native.h"
#include "host/version.h"

namespace duostack {

namespace {

bool TakesValue(std::string_view name) {
    return name == "-e" || name == "--eval" || name == "--max-steps";
}

}  // namespace

bool ParseStepCount(std::string_view text, uint64_t& count) {
    uint64_t scale = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'k': scale = 1'000; break;
            case 'M': scale = 1'000'000; break;
            case 'G': scale = 1'000'000'000; break;
            default: break;
        }
        if (scale != 1) text.remove_suffix(1);
    }
    if (text.empty()) return false;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(ch - '0');
        if (value > (kMax - digit) / 10) return false;
        value = value * 10 + digit;
    }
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

    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // "-" alone, like any word without a leading dash, is the source name.
        if (arg.size() < 2 || arg[0] != '-') break;

        std::string name = arg;
        std::optional<std::string> attached;
        if (arg[1] == '-') {
            const size_t equals = arg.find('=');
            if (equals != std::string::npos) {
                name = arg.substr(0, equals);
                attached = arg.substr(equals + 1);
            }
        } else if (arg.size() > 2) {
            // Short flags are not bundled; only -e takes its value attached.
            if (arg[1] != 'e') return fail("unknown option '" + arg + "'");
            name = "-e";
            attached = arg.substr(2);
        }

        std::string value;
        if (TakesValue(name)) {
            if (attached) {
                value = *attached;
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return fail("option '" + name + "' needs an argument");
            }
        } else if (attached) {
            if (name == "--help" || name == "--version" || name == "--plain" || name == "--trace" ||
                name == "--check" || name == "--no-jit") {
                return fail("option '" + name + "' takes no argument");
            }
            return fail("unknown option '" + name + "'");
        }

        if (name == "-h" || name == "--help") {
            o.action = TCliAction::Help;
            return parse;
        } else if (name == "-V" || name == "--version") {
            o.action = TCliAction::Version;
            return parse;
        } else if (name == "-e" || name == "--eval") {
            o.eval = value;
        } else if (name == "-p" || name == "--plain") {
            o.plain = true;
        } else if (name == "--trace") {
            o.trace = true;
        } else if (name == "--check") {
            o.action = TCliAction::Check;
        } else if (name == "--no-jit") {
            o.native = false;
        } else if (name == "--max-steps") {
            if (!ParseStepCount(value, o.maxSteps)) {
                return fail("invalid step count '" + value +
                            "' for --max-steps (a positive whole number, "
                            "optionally with k, M or G)");
            }
        } else {
            return fail("unknown option '" + name + "'");
        }
    }
    // With -e there is no source file, so the source name is ignored too.
    if (i < args.size() && !o.eval) o.source = args[i];
    return parse;
}

std::string UsageText() {
    return "Usage: duostack [OPTIONS] [SOURCE] [IGNORED...]\n"
           "\n"
           "Runs the program in SOURCE (default code.txt). A relative name is looked up\n"
           "beside the executable, then in the current directory. Options are read only\n"
           "before SOURCE, and \"--\" ends them; arguments after SOURCE are ignored.\n"
           "\n"
           "Options:\n"
           "  -e, --eval CODE     run CODE instead of a source file; messages call it \"-e\"\n"
           "  -p, --plain         only the program's output on stdout, line feeds as written;\n"
           "                      no banner, no final prompt; error stops go to stderr\n"
           "      --max-steps N   stop with \"ERROR: step limit reached\" after N steps;\n"
           "                      N may end in k (10^3), M (10^6) or G (10^9)\n"
           "      --trace         write one line per executed step to stderr\n"
           "      --no-jit        run the interpreter alone: no hot loop is compiled to\n"
           "                      machine code\n"
           "      --check         report unmatched brackets, braces and quotes; run nothing\n"
           "  -h, --help          print this help and exit\n"
           "  -V, --version       print the version and exit\n"
           "\n"
           "A bracket without a partner is an error only when a jump actually searches\n"
           "for the partner; --check reports every one.\n"
           "\n"
           "Exit status:\n"
           "  0    normal end; --check found nothing unmatched\n"
           "  1    the source could not be loaded, the program stopped with an error,\n"
           "       or --check found something unmatched\n"
           "  2    bad command line\n"
           "  255  standard input ended while a line was awaited, or output failed\n"
           "\n"
           "The language is described in language.md, installed with the documentation;\n"
           "see also duostack(1).\n";
}

std::string VersionText() {
    return std::string("duostack ") + kVersion + "\nnative tier: " + TNativeTier::Status() + "\n";
}

}  // namespace duostack
