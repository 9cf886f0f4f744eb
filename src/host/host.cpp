#include "host/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "console/console.h"
#include "engine/check.h"
#include "engine/step.h"
#include "engine/trace.h"
#include "host/cli.h"
#include "host/loader.h"
#include "host/platform.h"

namespace duostack {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStreamError = 255;  // the -1 of the original design

// Half the physical memory: enough for any sane program, and a runaway one
// meets "out of memory" before the system's OOM killer meets it.
size_t DefaultMemoryLimit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<size_t>(pages) / 2 * static_cast<size_t>(pageSize);
}

// Where a code position of the main program stands in its source, as
// "NAME:LINE:COLUMN". The name is written as given.
std::string SourcePlace(const TSourceText& source, int64_t position) {
    const TSourceText::TLocation at = source.Locate({position})[0];
    return source.name + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

// A code byte as a message shows it: printable ASCII quoted, others in hex.
std::string ShowCharacter(uint8_t c) {
    if (c >= 32 && c <= 126) return std::string("'") + static_cast<char>(c) + "'";
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
}

// Finds the program: the -e code, or the named file. False when there is
// nothing to load.
bool ReadProgram(const TCliOptions& options, const char* argv0, TSourceText& source) {
    if (options.eval) {
        source.name = kEvalName;
        source.raw = *options.eval;
        return true;
    }
    // Relative names are looked up beside the executable first, then in the
    // directory the process was started in.
    const int startDir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string exeDir = ExecutableDirectory(argv0);
    if (!exeDir.empty() && ::chdir(exeDir.c_str()) != 0) {
        // The start directory stays the working directory; lookup still works.
    }
    const TOpenResult opened = ReadSourceFile(options.source, startDir, source);
    if (startDir >= 0) ::close(startDir);
    return opened == TOpenResult::Ok;
}

// Writes `text` to standard output as it stands.
int WriteOut(const std::string& text) {
    TFdSink out(1);
    if (out.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size())) return kExitOk;
    WriteError("Error writing to stream");
    return kExitStreamError;
}

// --check: reports unmatched pairs on standard output, runs nothing.
int Check(const TCliOptions& options, const char* argv0) {
    TSourceText source;
    if (!ReadProgram(options, argv0, source)) {
        WriteError("duostack: could not load " + source.name + "\n");
        return kExitFailure;
    }
    std::vector<TUnmatched> unmatched;
    try {
        TCodeBuffer program;
        TViewSource bytes(source.raw);
        LoadSource(bytes, program);
        unmatched = FindUnmatched(program);
    } catch (const std::bad_alloc&) {
        WriteError("duostack: ERROR: out of memory\n");
        return kExitFailure;
    }
    std::vector<int64_t> positions;
    positions.reserve(unmatched.size());
    for (const TUnmatched& u : unmatched) positions.push_back(u.position);
    const auto places = source.Locate(positions);

    std::string report;
    for (size_t i = 0; i < unmatched.size(); ++i) {
        report += source.name + ":" + std::to_string(places[i].line) + ":" +
                  std::to_string(places[i].column) + ": unmatched " +
                  static_cast<char>(unmatched[i].character) + "\n";
    }
    if (WriteOut(report) != kExitOk) return kExitStreamError;
    return unmatched.empty() ? kExitOk : kExitFailure;
}

class THost {
public:
    explicit THost(const TCliOptions& options)
        : _options(options),
          _in(0),
          _out(1),
          _err(2),
          _console(_in, _out, TConsoleOptions{!options.plain}),
          _tracer(_err) {}

    int Run(const char* argv0);

private:
    // The stream error stop: the message on standard error, no line end.
    int StreamError(const char* message) {
        _console.Flush();
        _tracer.Flush();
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
    // A failure before anything ran: on the console with its pause, or in
    // plain mode as one line on standard error.
    int LoadFailure(TextView consoleLine, const std::string& plainLine) {
        if (_options.plain) {
            WriteError("duostack: " + plainLine + "\n");
            return kExitFailure;
        }
        if (Print(consoleLine) != kExitOk) return kExitStreamError;
        return PauseAndExit(kExitFailure);
    }
    int ErrorStop(const TRunResult& result, const TSourceText& source,
                  const TCodeBuffer& program);

    const TCliOptions& _options;
    TFdSource _in;
    TFdSink _out;
    TFdSink _err;
    TConsole _console;
    TTraceWriter _tracer;
};

int THost::Run(const char* argv0) {
    TSourceText source;
    if (!ReadProgram(_options, argv0, source)) {
        return LoadFailure(u"Could not load " + BytesToText(source.name),
                           "could not load " + source.name);
    }
    const Text nameText = BytesToText(source.name);

    auto program = std::make_shared<TCodeBuffer>();
    TMachine machine(TMachineOptions{DefaultMemoryLimit()});
    try {
        TViewSource bytes(source.raw);
        LoadSource(bytes, *program);
    } catch (const std::bad_alloc&) {
        return LoadFailure(u"ERROR: out of memory", "ERROR: out of memory");
    }

    if (!_options.plain) {
        if (Print(u"Executing " + nameText) != kExitOk || Print(u"") != kExitOk) {
            return kExitStreamError;
        }
    }
    TRunOptions runOptions;
    runOptions.maxSteps = _options.maxSteps;
    if (_options.trace) runOptions.tracer = &_tracer;
    const TRunResult result = RunCode(machine, _console, program, runOptions);
    _tracer.Flush();

    switch (result.stop) {
        case TStop::End:
            if (_options.plain) {
                _console.Flush();
                return OutputOk() ? kExitOk : StreamError("Error writing to stream");
            }
            if (Print(u"") != kExitOk || Print(u"") != kExitOk ||
                Print(u"Execution complete.") != kExitOk) {
                return kExitStreamError;
            }
            return PauseAndExit(kExitOk);
        case TStop::InputEnded: return StreamError("Error reading from stream");
        case TStop::OutputFailed: return StreamError("Error writing to stream");
        default: return ErrorStop(result, source, *program);
    }
}

int THost::ErrorStop(const TRunResult& result, const TSourceText& source,
                     const TCodeBuffer& program) {
    if (!_options.plain) {
        DumpCode(_console, result.where);
        if (Print(StopMessage(result)) != kExitOk) return kExitStreamError;
        return PauseAndExit(kExitFailure);
    }
    // What the program wrote comes first, then the code that stopped and
    // where: a macro body is a stretch of the main program, so both the
    // source place and the place in the body can be told.
    _console.Flush();
    std::string report = TextToUtf8(result.where.ToText()) + "\nduostack: ";
    if (result.where.root == &program) {
        report += SourcePlace(source, result.where.offset + result.position) + ": ";
    }
    report += TextToUtf8(StopMessage(result));
    if (result.macro >= 0) {
        report += " (in macro " + ShowCharacter(static_cast<uint8_t>(result.macro)) +
                  ", character " + std::to_string(result.position + 1) + " of its body)";
    }
    WriteError(report + "\n");
    return kExitFailure;
}

}  // namespace

int HostMain(int argc, char** argv) {
    IgnoreBrokenPipe();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const TCliParse parse = ParseCommandLine(args);
    if (!parse.Ok()) {
        WriteError("duostack: " + parse.error + "\nTry 'duostack --help' for more information.\n");
        return kExitUsage;
    }
    const TCliOptions& options = parse.options;
    switch (options.action) {
        case TCliAction::Help: return WriteOut(UsageText());
        case TCliAction::Version: return WriteOut(VersionText());
        case TCliAction::Check: return Check(options, argc > 0 ? argv[0] : nullptr);
        case TCliAction::Run: break;
    }
    // The console's buffers live on the heap; the host object is small.
    auto host = std::make_unique<THost>(options);
    return host->Run(argc > 0 ? argv[0] : nullptr);
}

}  // namespace duostack
