#include "host/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "console/console.h"
#include "engine/step.h"
#include "host/loader.h"
#include "host/platform.h"

namespace duostack {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitStreamError = 255;  // the -1 of the original design

// Half the physical memory: enough for any sane program, and a runaway one
// meets "out of memory" before the system's OOM killer meets it. An input
// line may take a quarter of it (two bytes a code, twice over while it
// grows), and a source file a thirty-second: loading costs up to about 25
// bytes for each byte of source.
size_t DefaultMemoryLimit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<size_t>(pages) / 2 * static_cast<size_t>(pageSize);
}

class THost {
public:
    THost()
        : _in(0),
          _out(1),
          _console(_in, _out, TConsoleOptions{.maxLineLength = _memoryLimit / 8}) {}

    int Run(int argc, char** argv);
    // A failed allocation that no stop caught: reported like any other.
    int OutOfMemory() {
        if (Print(u"ERROR: out of memory") != kExitOk) return kExitStreamError;
        return PauseAndExit(kExitFailure);
    }

private:
    // The stream error stop: the message on standard error, no line end.
    int StreamError(const char* message) {
        _console.Flush();
        WriteError(message);
        return kExitStreamError;
    }
    // Checks that what was printed so far reached standard output.
    bool OutputOk() const { return !_console.WriteFailed(); }
    // Waits at the ">" prompt for one line, then ends with `status`. Input
    // that has already ended is no error at this pause.
    int PauseAndExit(int status) {
        Text line;
        _console.InputLine(u">", line);
        return OutputOk() ? status : StreamError("Error writing to stream");
    }
    int Print(TextView line) {
        _console.PrintLine(line);
        return OutputOk() ? kExitOk : StreamError("Error writing to stream");
    }

    const size_t _memoryLimit = DefaultMemoryLimit();
    TFdSource _in;
    TFdSink _out;
    TConsole _console;
};

int THost::Run(int argc, char** argv) {
    IgnoreBrokenPipe();

    // Relative names are looked up beside the executable first, then in the
    // directory the process was started in.
    const int startDir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string exeDir = ExecutableDirectory(argc > 0 ? argv[0] : nullptr);
    if (!exeDir.empty() && ::chdir(exeDir.c_str()) != 0) {
        // The start directory stays the working directory; lookup still works.
    }

    const std::string name = argc > 1 ? argv[1] : "code.txt";
    const Text nameText = BytesToText(name);

    TSourceText source;
    const TOpenResult opened = ReadSourceFile(name, startDir, source, _memoryLimit / 32);
    if (startDir >= 0) ::close(startDir);
    if (opened == TOpenResult::TooLarge) return OutOfMemory();
    if (opened != TOpenResult::Ok) {
        if (Print(u"Could not load " + nameText) != kExitOk) return kExitStreamError;
        return PauseAndExit(kExitFailure);
    }

    auto program = std::make_shared<TCodeBuffer>();
    TMachine machine(TMachineOptions{_memoryLimit});
    {
        TViewSource bytes(source.raw);
        LoadSource(bytes, *program);
    }

    if (Print(u"Executing " + nameText) != kExitOk || Print(u"") != kExitOk) {
        return kExitStreamError;
    }
    const TRunResult result = RunCode(machine, _console, program);

    switch (result.stop) {
        case TStop::End:
            if (Print(u"") != kExitOk || Print(u"") != kExitOk ||
                Print(u"Execution complete.") != kExitOk) {
                return kExitStreamError;
            }
            return PauseAndExit(kExitOk);
        case TStop::InputEnded: return StreamError("Error reading from stream");
        case TStop::OutputFailed: return StreamError("Error writing to stream");
        default:
            DumpCode(_console, result.where);
            if (Print(StopMessage(result)) != kExitOk) return kExitStreamError;
            return PauseAndExit(kExitFailure);
    }
}

}  // namespace

int HostMain(int argc, char** argv) {
    // The console's buffers live on the heap; the host object is small.
    auto host = std::make_unique<THost>();
    try {
        return host->Run(argc, argv);
    } catch (const std::bad_alloc&) {
        return host->OutOfMemory();
    }
}

}  // namespace duostack
