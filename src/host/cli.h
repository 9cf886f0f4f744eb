// The command line: options before the source name, the source name, and
// arguments after it that nobody reads. Options are taken as getopt_long
// takes them with "+" (short ones bundled, values joined or separate, long
// names shortened to an unambiguous prefix, "--" ending them). Parsing
// never prints or exits; a usage error comes back as a value and the host
// reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duostack {

enum class TCliAction : uint8_t {
    Run,          // load and run a program
    Check,        // report unmatched pairs without running
    Interactive,  // read lines of code at a prompt and run each on one machine
    Debug,        // run the program under the terminal debugger
    Dap,          // serve a debug adapter on stdin and stdout (src/dap/)
    Lsp,          // serve a language server on stdin and stdout (src/lsp/)
    Help,         // print the usage
    Version,      // print the version
};

struct TCliOptions {
    TCliAction action = TCliAction::Run;
    std::optional<std::string> eval;  // -e CODE: run this instead of a file
    std::string source = "code.txt";  // the file to load when there is no -e; "-": stdin
    bool sourceGiven = false;         // the source was named, not the default
    bool plain = false;
    bool trace = false;
    bool native = true;     // false with --no-jit: the interpreter alone
    uint64_t maxSteps = 0;  // 0: no limit
    bool profile = false;     // count executions per position and show them after the run
    std::string profileFile;  // --profile=FILE: write them there as JSON instead
};

struct TCliParse {
    TCliOptions options;
    std::string error;  // empty when the command line was understood
    bool Ok() const { return error.empty(); }
};

// `args` excludes the program's own path.
TCliParse ParseCommandLine(const std::vector<std::string>& args);

// A step count: decimal digits with an optional suffix k (10^3), M (10^6) or
// G (10^9). Counts are not sizes, so the suffixes are decimal. Fails (false)
// on anything else, on 0 and on a count that does not fit 64 bits.
bool ParseStepCount(std::string_view text, uint64_t& count);

// The name a run of -e code goes by in messages.
inline constexpr const char* kEvalName = "-e";

// What --help and --version print, each ending with a line feed.
std::string UsageText();
std::string VersionText();

}  // namespace duostack
