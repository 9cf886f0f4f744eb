#include "host/host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "console/console.h"
#include "engine/check.h"
#include "engine/console_lines.h"
#include "engine/run.h"
#include "engine/source.h"
#include "engine/trace.h"
#include "host/cli.h"
#include "host/loader.h"
#include "host/platform.h"
#include "host/profile.h"
#include "host/report.h"
#include "host/source_map.h"

namespace duostack {

namespace {

// Where a code position of the main program stands in its source, as
// "NAME:LINE:COLUMN". The name is written as given.
std::string SourcePlace(const TSourceText& source, int64_t position) {
    const TSourceText::TLocation at = source.Locate({position})[0];
    return source.name + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

// Whether the program comes from standard input, which is then at its end
// for the program's own reads.
bool ProgramFromStdin(const TCliOptions& options) {
    return !options.eval && options.source == "-";
}

// The input of a program that was itself read from standard input.
class TEndedSource final : public TByteSource {
public:
    size_t Read(uint8_t*, size_t) override { return 0; }
};

// --trace and --profile at once: the run has one tracer.
class TBothTracers final : public TTracer {
public:
    TBothTracers(TTracer& first, TTracer& second) : _first(first), _second(second) {}
    void OnStep(const TStepInfo& step) override {
        _first.OnStep(step);
        _second.OnStep(step);
    }

private:
    TTracer& _first;
    TTracer& _second;
};

class THost {
public:
    explicit THost(const TCliOptions& options)
        : _options(options),
          _in(0),
          _out(1),
          _err(2),
          _console(ProgramFromStdin(options) ? static_cast<TByteSource&>(_noInput) : _in, _out,
                   TConsoleOptions{.expandLineFeeds = !options.plain,
                                   .maxLineLength = LineLimit(_memoryLimit)}),
          _tracer(options.trace ? std::make_unique<TTraceWriter>(_err) : nullptr) {}

    int Run(const char* argv0);
    // --check: reports unmatched pairs on standard output, runs nothing.
    int Check(const char* argv0);

    // Memory ran out outside the machine's budget (loading, compiling,
    // tracing): reported like the out-of-memory stop, without a dump.
    int OutOfMemory() {
        const Text line = StopLine(TStop::OutOfMemory);
        return Failure(line, TextToUtf8(line));
    }

private:
    // Whether our messages are lines on standard error: in plain mode and
    // for --check, where no console shows them.
    bool LineMessages() const { return _options.plain || _options.action == TCliAction::Check; }
    // A failure before the program ran: on the console with its pause, or
    // as a line on standard error (where a file name keeps its bytes as
    // given).
    int Failure(TextView consoleLine, const std::string& plainLine) {
        _console.Flush();
        FlushTrace();
        if (LineMessages()) {
            WriteErrorLine(plainLine);
            return OutputOk() ? kExitFailure : StreamStop(TStop::OutputFailed, true);
        }
        if (Print(consoleLine) != kExitOk) return kExitStreamError;
        return PauseAndExit(kExitFailure);
    }
    // Reads the program and loads it into `program`; kExitOk, or the status
    // of the failure it reported.
    int Load(const char* argv0, TSourceText& source, TCodeBuffer& program) {
        const TOpened opened = ReadProgram(_options, argv0, _memoryLimit, source);
        if (opened.result == TOpenResult::TooLarge) return OutOfMemory();
        if (opened.result != TOpenResult::Ok) {
            return Failure(LoadFailureLine(BytesToText(source.name)),
                           source.name + ": " + OpenFailureReason(opened));
        }
        LoadCode(std::string_view(source.raw).substr(source.codeFrom), program);
        return kExitOk;
    }
    // A stream stop, after whatever was already on its way out.
    int StreamError(TStop stop) {
        _console.Flush();
        FlushTrace();
        return ReportProfile(StreamStop(stop, LineMessages()));
    }
    void FlushTrace() {
        if (_tracer) _tracer->Flush();
    }
    // Checks that what was printed so far reached standard output.
    bool OutputOk() const { return !_console.WriteFailed(); }
    // Waits at the ">" prompt for one line, then ends with `status`. Input
    // that has already ended is no error at this pause.
    int PauseAndExit(int status) {
        status = ReportProfile(status);
        Text line;
        _console.InputLine(kPausePrompt, line);
        return OutputOk() ? status : StreamError(TStop::OutputFailed);
    }
    int Print(TextView line) {
        _console.PrintLine(line);
        return OutputOk() ? kExitOk : StreamError(TStop::OutputFailed);
    }
    int Completed();
    // --profile: the heat view on standard error, or the JSON file; once,
    // after the run's own lines. A file that cannot be written makes a
    // normal end a failure.
    int ReportProfile(int status);
    void ProfileWriteFailed(int error);
    int ErrorStop(const TRunResult& result, const TSourceText& source, const TCodeBuffer& program);

    const TCliOptions& _options;
    const size_t _memoryLimit = DefaultMemoryLimit();
    TFdSource _in;
    TEndedSource _noInput;
    TFdSink _out;
    TFdSink _err;
    TConsole _console;
    // --trace's writer, only for --trace: its buffer is 64 KiB.
    std::unique_ptr<TTraceWriter> _tracer;
    // The profile's file, opened before the run so that a name that cannot
    // be written is told before any of it runs.
    struct TCloseFile {
        void operator()(FILE* file) const { std::fclose(file); }
    };
    struct TProfile {
        std::unique_ptr<TProfiler> profiler;
        std::unique_ptr<FILE, TCloseFile> file;
        const TSourceText* source = nullptr;
        const TCodeBuffer* program = nullptr;
        uint64_t steps = 0;
    };
    TProfile _profile;
};

int THost::Run(const char* argv0) {
    TSourceText source;
    auto program = std::make_shared<TCodeBuffer>();
    const int loaded = Load(argv0, source, *program);
    if (loaded != kExitOk) return loaded;
    if (_options.profile && !_options.profileFile.empty()) {
        _profile.file.reset(OpenForWriting(_options.profileFile));
        if (!_profile.file) {
            ProfileWriteFailed(errno);
            return kExitFailure;
        }
    }
    TMachine machine(TMachineOptions{_memoryLimit});

    if (!_options.plain) {
        if (Print(AnnouncementLine(BytesToText(source.name))) != kExitOk || Print(u"") != kExitOk) {
            return kExitStreamError;
        }
    }
    TRunOptions runOptions;
    runOptions.maxSteps = _options.maxSteps;
    runOptions.native = _options.native;
    if (_tracer) runOptions.tracer = _tracer.get();
    std::unique_ptr<TBothTracers> both;
    if (_options.profile) {
        _profile.profiler = std::make_unique<TProfiler>(program->Length());
        _profile.source = &source;
        _profile.program = program.get();
        runOptions.tracer = _profile.profiler.get();
        if (_tracer) {
            both = std::make_unique<TBothTracers>(*_tracer, *_profile.profiler);
            runOptions.tracer = both.get();
        }
    }
    TRun run(machine, _console, program, runOptions);
    if (_profile.profiler) _profile.profiler->Attach(run);
    std::unique_ptr<TLineIndex> index;
    if (_options.trace) {
        index = std::make_unique<TLineIndex>(source, *program);
        _tracer->SetPlaces([&run, &index](const TStepInfo& step, std::string& out) {
            index->AppendTracePlace(run.ProgramPosition(), step, 0, out);
        });
    }
    run.Resume();
    const TRunResult result = run.Result();
    _profile.steps = result.steps;
    FlushTrace();

    switch (result.stop) {
        case TStop::End: return Completed();
        case TStop::InputEnded:
        case TStop::OutputFailed: return StreamError(result.stop);
        default: return ErrorStop(result, source, *program);
    }
}

int THost::Check(const char* argv0) {
    TSourceText source;
    TCodeBuffer program;
    const int loaded = Load(argv0, source, program);
    if (loaded != kExitOk) return loaded;
    const std::vector<TUnmatched> unmatched = FindUnmatched(program);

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
    if (WriteOut(report, LineMessages()) != kExitOk) return kExitStreamError;
    return unmatched.empty() ? kExitOk : kExitFailure;
}

int THost::ReportProfile(int status) {
    if (!_profile.profiler) return status;
    const std::unique_ptr<TProfiler> profiler = std::move(_profile.profiler);
    _console.Flush();
    if (_options.profileFile.empty()) {
        WriteError(ProfileText(*_profile.source, *_profile.program, profiler->Counts(),
                               _profile.steps));
        return status;
    }
    const std::string json =
        ProfileJson(*_profile.source, *_profile.program, profiler->Counts(), _profile.steps);
    FILE* file = _profile.file.release();
    bool written = file != nullptr;
    int error = written ? 0 : EIO;
    if (written) {
        written = std::fwrite(json.data(), 1, json.size(), file) == json.size();
        if (!written) error = errno;
        const bool closed = std::fclose(file) == 0;
        if (written && !closed) error = errno;
        written = closed && written;
    }
    if (written) return status;
    ProfileWriteFailed(error != 0 ? error : EIO);
    return status == kExitOk ? kExitFailure : status;
}

void THost::ProfileWriteFailed(int error) {
    WriteErrorLine("cannot write the profile to " + _options.profileFile + ": " + std::strerror(error));
}

int THost::Completed() {
    if (_options.plain) {
        _console.Flush();
        return ReportProfile(OutputOk() ? kExitOk : StreamError(TStop::OutputFailed));
    }
    if (Print(u"") != kExitOk || Print(u"") != kExitOk ||
        Print(kCompletionLine) != kExitOk) {
        return kExitStreamError;
    }
    return PauseAndExit(kExitOk);
}

int THost::ErrorStop(const TRunResult& result, const TSourceText& source,
                     const TCodeBuffer& program) {
    if (!_options.plain) {
        DumpCode(_console, result.where);
        if (Print(StopMessage(result)) != kExitOk) return kExitStreamError;
        return PauseAndExit(kExitFailure);
    }
    // What the program wrote comes first, then one line that says where it
    // stopped: a macro body is a stretch of the main program, so both the
    // source place and the place in the body can be told. The code itself
    // is not shown; it may be megabytes.
    _console.Flush();
    std::string report;
    if (result.where.root == &program) {
        report += SourcePlace(source, result.where.offset + result.position) + ": ";
    }
    report += TextToUtf8(StopMessage(result));
    if (result.macro != kMainProgram) {
        report += " (in macro " + CharacterName(static_cast<uint8_t>(result.macro)) +
                  ", character " + std::to_string(result.position + 1) + " of its body)";
    }
    WriteErrorLine(report);
    return ReportProfile(OutputOk() ? kExitFailure : StreamStop(TStop::OutputFailed, true));
}

}  // namespace

int HostMain(const TCliOptions& options, const char* argv0) {
    // The console's buffers live on the heap; the host object is small.
    auto host = std::make_unique<THost>(options);
    // The host's one answer to memory running out (docs/design.md).
    try {
        return options.action == TCliAction::Check ? host->Check(argv0) : host->Run(argv0);
    } catch (const std::bad_alloc&) {
        return host->OutOfMemory();
    }
}

}  // namespace duostack
