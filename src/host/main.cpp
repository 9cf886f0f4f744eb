#include <new>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/platform.h"

#if DUOSTACK_DAP
#include "dap/dap.h"
#include "host/cli.h"
#endif

int main(int argc, char** argv) {
    // Every front end answers memory running out where it can; what gets
    // past them, or comes before them, ends here as a reported stop.
    if (!duostack::HoldBackMemory()) {
        duostack::WriteOutOfMemory();
        return 1;
    }
    try {
#if DUOSTACK_DAP
        // The debug adapter is a front end of its own; the command line
        // only names it.
        const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        const duostack::TCliParse parse = duostack::ParseCommandLine(args);
        if (parse.Ok() && parse.options.action == duostack::TCliAction::Dap) {
            return duostack::DapMain();
        }
#endif
        return duostack::HostMain(argc, argv);
    } catch (const std::bad_alloc&) {
        duostack::WriteOutOfMemory();
        return 1;
    }
}
