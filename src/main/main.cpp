// The executable's entry: it reads the command line once and hands the
// process to the one front end it names. Nothing below knows of the others.
#include <new>
#include <string>
#include <vector>

#include "debugger/debugger.h"
#include "host/cli.h"
#include "host/host.h"
#include "host/platform.h"
#include "host/report.h"
#include "repl/repl.h"

#if DUOSTACK_DAP
#include "dap/dap.h"
#endif
#if DUOSTACK_LSP
#include "lsp/lsp.h"
#endif

namespace duostack {
namespace {

int Enter(int argc, char** argv) {
    // For every front end: bytes as they are on the standard streams, and a
    // closed pipe is a failed write, never the end.
    PrepareProcess();
    const char* argv0 = argc > 0 ? argv[0] : nullptr;
    const std::vector<std::string> args = CommandLineArguments(argc, argv);
    const TCliParse parse = ParseCommandLine(args);
    if (!parse.Ok()) {
        WriteErrorLine(parse.error + "; see 'duostack --help'");
        return kExitUsage;
    }
    const TCliOptions& options = parse.options;
    switch (options.action) {
        case TCliAction::Help: return WriteOut(UsageText(), options.plain);
        case TCliAction::Version: return WriteOut(VersionText(), options.plain);
        case TCliAction::Interactive:
        case TCliAction::Debug:
            // The prompt goes on after a line that ran out of memory; what
            // is left over ends the front end as a reported stop.
            try {
                return options.action == TCliAction::Interactive ? ReplMain(options, argv0)
                                                                 : DebuggerMain(options, argv0);
            } catch (const std::bad_alloc&) {
                WriteErrorLine(TextToUtf8(StopLine(TStop::OutOfMemory)));
                return kExitFailure;
            }
        case TCliAction::Dap:
#if DUOSTACK_DAP
            return DapMain();
#else
            WriteErrorLine("--dap: this build has no debug adapter (nlohmann-json3-dev was missing)");
            return kExitUsage;
#endif
        case TCliAction::Lsp:
#if DUOSTACK_LSP
            return LspMain();
#else
            WriteErrorLine("--lsp: this build has no language server (nlohmann-json3-dev was missing)");
            return kExitUsage;
#endif
        case TCliAction::Check:
        case TCliAction::Run: break;
    }
    return HostMain(options, argv0);
}

}  // namespace
}  // namespace duostack

int main(int argc, char** argv) {
    // Every front end answers memory running out where it can; what gets
    // past them, or comes before them, ends here as a reported stop.
    if (!duostack::HoldBackMemory()) {
        duostack::WriteOutOfMemory();
        return 1;
    }
    try {
        return duostack::Enter(argc, argv);
    } catch (const std::bad_alloc&) {
        duostack::WriteOutOfMemory();
        return 1;
    }
}
