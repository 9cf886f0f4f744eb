#include "dap/adapter.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/stream.h"
#include "console/text.h"
#include "engine/console_lines.h"
#include "engine/run.h"
#include "engine/source.h"
#include "engine/trace.h"
#include "host/loader.h"
#include "host/inspect.h"
#include "host/platform.h"
#include "host/source_map.h"

namespace duostack {

using nlohmann::json;

namespace {

// The one thread the protocol sees.
constexpr int kThreadId = 1;
// Scopes: the variables references that never change.
enum TScope : int { kStack0 = 1, kStack1, kMachineScope, kMacroScope };
// What one answer lists at most where the client did not ask for a page:
// frames of a deep nesting, cells of a tall stack, places on long lines.
constexpr size_t kMaxFrames = 1000;
constexpr int64_t kMaxCells = 1000;
constexpr size_t kMaxPlaces = 10000;
// How long a line typed in the debug console may run.
constexpr int64_t kLineTime = 2000;
// A macro body longer than this is shown cut, with "…".
constexpr size_t kMaxBodyShown = 1000;

// A path the client gave, made absolute so that the frames name the file
// the same way wherever the client resolves them; an absolute one as given.
std::string AbsolutePath(const std::string& path) {
    // Through char8_t: a plain string would be taken in the system's code
    // page on Windows, and the name is UTF-8.
    const std::u8string text(path.begin(), path.end());
    const std::filesystem::path given(text);
    if (path.empty() || given.is_absolute()) return path;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(given, error);
    if (error) return path;
    const std::u8string out = absolute.lexically_normal().u8string();
    return std::string(out.begin(), out.end());
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of(kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A macro's name as the variables list it: the character itself where it
// is printable, else as traces show it.
std::string MacroName(uint8_t c) {
    // A byte from 128 up would not be valid UTF-8 by itself in a JSON string, so it must go
    // through CharacterName. The space, 32, counts as printable here.
    return c >= 32 && c <= 126 ? std::string(1, static_cast<char>(c)) : CharacterName(c);
}

std::string FrameName(TMacroId macro) {
    // The main program has to be told apart before the cast, which keeps just the low byte of the
    // id.
    return macro == kMainProgram ? "main" : "macro " + CharacterName(static_cast<uint8_t>(macro));
}

// How the command line would end after this stop: 1 for an error stop, 255
// when input ended or output was refused.
int ExitCodeOf(TStop stop) {
    // There is no default label, so that a compiler can warn when a stop is added without a case
    // here. The return after the switch covers a value that matches none.
    switch (stop) {
        case TStop::End: return 0;
        case TStop::InputEnded:
        case TStop::OutputFailed: return 255;
        case TStop::MissingPartner:
        case TStop::DivisionByZero:
        case TStop::NestingTooDeep:
        case TStop::OutOfMemory:
        case TStop::StepLimit: return 1;
    }
    return 1;
}

// The length of an unfinished UTF-8 sequence at the end of `bytes`, which
// a cut through a macro body may leave.
size_t UnfinishedTail(std::string_view bytes) {
    // Steps back over the continuation bytes at the end to the byte that should lead them, then
    // compares the length this lead announces with what is there. For "a" followed by E2 80, i
    // stops at 2, the lead E2 needs 3 bytes and 2 are present, so the answer is 2.
    size_t i = bytes.size();
    // At most three bytes are stepped over, as a UTF-8 sequence has no more than three after its
    // lead.
    while (i > 0 && bytes.size() - i < 3 && (static_cast<uint8_t>(bytes[i - 1]) & 0xC0) == 0x80) {
        --i;
    }
    if (i == 0) return 0;
    const auto lead = static_cast<uint8_t>(bytes[i - 1]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const size_t have = bytes.size() - (i - 1);
    // A complete sequence gives 0, and so do continuation bytes without a lead that fits them:
    // nothing is cut from those.
    return need > have ? have : 0;
}

// A field of a message that should be a string, or "" when it is not one.
std::string StringField(const json& message, const char* name) {
    // find gives end() for a JSON value that is not an object too, so this needs no check of the
    // message's shape.
    const auto found = message.find(name);
    return found != message.end() && found->is_string() ? found->get<std::string>() : "";
}

// The sequence number a response answers, or 0 when the request has none.
int64_t SeqOf(const json& request) {
    // A seq of another type counts as none, so that even a malformed request can be answered by
    // Fail.
    const auto found = request.find("seq");
    return found != request.end() && found->is_number_integer() ? found->get<int64_t>() : 0;
}

// An optional argument of a given JSON type; a value of another type is a
// bad request, reported with the argument's name.
template <typename T>
std::optional<T> Argument(const json& arguments, const char* name) {
    const auto found = arguments.find(name);
    // An explicit null counts as an argument left out, so the caller's default applies to both.
    if (found == arguments.end() || found->is_null()) return std::nullopt;
    bool ok = false;
    // bool has to be tested first: it is an integral type in C++ as well, and the last branch
    // would demand a number for it.
    if constexpr (std::is_same_v<T, bool>) {
        ok = found->is_boolean();
    } else if constexpr (std::is_same_v<T, std::string>) {
        ok = found->is_string();
    } else if constexpr (std::is_integral_v<T>) {
        ok = found->is_number_integer();
    }
    // Handle catches this and answers with a failed response, so callers should read their
    // arguments before they change state or respond.
    if (!ok) throw std::invalid_argument(std::string("'") + name + "' has the wrong type");
    return found->get<T>();
}

// A count that must be at least 1, of any size a step count may have; 0 where
// it is not. A negative number is never read as a huge one.
std::optional<uint64_t> PositiveCount(const json& arguments, const char* name) {
    const auto found = arguments.find(name);
    if (found == arguments.end() || found->is_null()) return std::nullopt;
    if (!found->is_number_integer()) {
        throw std::invalid_argument(std::string("'") + name + "' has the wrong type");
    }
    if (found->is_number_unsigned()) return found->get<uint64_t>();
    const int64_t value = found->get<int64_t>();
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

}  // namespace

// One launched program: its source, its run and what it wrote.
class TAdapter::TSession {
public:
    TSession(TSourceText text, std::string input, const TRunOptions& options, size_t memoryLimit,
             bool noDebug)
        : source(std::move(text)),
          _program(Load(source)),
          index(source, *_program),
          noDebug(noDebug),
          _machine(TMachineOptions{memoryLimit}),
          _input(std::move(input)),
          _console(_input, output,
                   TConsoleOptions{.expandLineFeeds = false, .maxLineLength = memoryLimit / 8}),
          run(_machine, _console, _program, options) {}

    // The program's code positions as LINE:COLUMN of its file, by the
    // command line's rule; a position of -1 has no place (line 0).
    std::vector<TSourceText::TLocation> Places(const std::vector<int64_t>& positions) const {
        // Locate is given ascending positions without duplicates, and its answers are matched back
        // to the caller's order. For {9, -1, 4, 9} the sorted list is {4, 9}, and the result takes
        // entries 1, none, 0 and 1.
        std::vector<int64_t> sorted;
        for (const int64_t p : positions) {
            if (p >= 0) sorted.push_back(p);
        }
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        const std::vector<TSourceText::TLocation> located = source.Locate(sorted);
        std::vector<TSourceText::TLocation> out;
        for (const int64_t p : positions) {
            // The position is known to be in the list, so the lower bound is its exact index. For
            // a negative one the iterator goes unused.
            const auto at = std::lower_bound(sorted.begin(), sorted.end(), p);
            out.push_back(p >= 0 ? located[static_cast<size_t>(at - sorted.begin())]
                                 : TSourceText::TLocation{});
        }
        // As long as `positions` and in the same order; callers index the two side by side.
        return out;
    }

    // The code a frame runs in and its position there, as a position in the
    // program; -1 when it lies outside the body the table holds now.
    int64_t InProgram(TMacroId macro, int64_t position) const {
        if (macro == kMainProgram) return position;
        const TCodeView& body = _machine.Macros().Entry(static_cast<uint8_t>(macro));
        // The macro may have been redefined since the frame entered it, so the position is checked
        // against the present body. A body held in another buffer has no place in the program's
        // file, and a position equal to the length is outside too.
        if (body.root != &run.Program() || position < 0 || position >= body.length) return -1;
        // Position 3 in a body that starts at offset 40 is position 43 of the program.
        return body.offset + position;
    }

    // The message of an error stop, and where it stands, as the command
    // line's plain mode words it.
    std::string StopLine() const {
        const TRunResult& result = run.Result();
        std::string line;
        // Only code in the program's own buffer has a line and column; for other code the message
        // stands without a place.
        if (result.where.root == &run.Program()) {
            const auto at = Places({result.where.offset + result.position})[0];
            line += source.name + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) +
                    ": ";
        }
        return line + TextToUtf8(StopMessage(result));
    }

    // The console holds text back until it is flushed, so SendOutput calls this before it reads
    // `output`.
    void FlushOutput() { _console.Flush(); }

    // Snapshots of the run, by step, for going back: the first, at step 0,
    // always stays; where the program stood in its input and its output.
    struct TMark {
        TRun::TSnapshot snapshot;
        size_t inputRead = 0;
        uint64_t written = 0;
    };
    void Mark() {
        const uint64_t steps = run.Steps();
        const auto at = std::lower_bound(marks.begin(), marks.end(), steps,
                                         [](const TMark& m, uint64_t s) { return m.snapshot.steps < s; });
        if (at != marks.end() && at->snapshot.steps == steps) return;
        FlushOutput();
        TMark mark{run.Save(), _input.Taken() - _console.InputAhead(), written};
        markBytes += mark.snapshot.Bytes();
        marks.insert(at, std::move(mark));
        if (marks.size() > kMaxMarks || markBytes > kMaxMarkBytes) {
            // Every other one goes, never the first, and they come half as often.
            std::vector<TMark> kept;
            markBytes = 0;
            for (size_t i = 0; i < marks.size(); ++i) {
                if (i % 2 == 1 && i + 1 != marks.size()) continue;
                markBytes += marks[i].snapshot.Bytes();
                kept.push_back(std::move(marks[i]));
            }
            marks = std::move(kept);
            markInterval *= 2;
        }
    }
    // What the program wrote since the last call, less what the client was
    // shown already before the run went back.
    std::string TakeOutput() {
        FlushOutput();
        const std::string& bytes = output.Bytes();
        const uint64_t before = written;
        written += bytes.size();
        std::string fresh;
        if (written > shown) fresh = bytes.substr(static_cast<size_t>(std::max(before, shown) - before));
        shown = std::max(shown, written);
        output.Clear();
        return fresh;
    }
    // Back to step `target` of this run: the latest snapshot at or before it,
    // then forward without breakpoints. False when no snapshot can be
    // restored.
    bool Rewind(uint64_t target) {
        auto at = std::upper_bound(marks.begin(), marks.end(), target,
                                   [](uint64_t s, const TMark& m) { return s < m.snapshot.steps; });
        if (at == marks.begin()) return false;
        const TMark& mark = *--at;
        TakeOutput();
        if (!run.Restore(mark.snapshot)) return false;
        _console.ForgetInput();
        _input.Rewind(mark.inputRead);
        written = mark.written;
        run.ClearBreakpoints();
        run.PauseAtDepth(kNoBudget);
        while (run.Steps() < target) {
            if (run.Resume(target - run.Steps()) != TRunStatus::BudgetSpent) break;
        }
        TakeOutput();
        for (const int64_t p : breakpoints) run.SetBreakpoint(p, true);
        return true;
    }
    // The latest step before `before` at which a breakpoint pauses the run,
    // found by running the stretches between snapshots again, the latest
    // first; -1 when there is none.
    int64_t LastBreakpointBefore(uint64_t before) {
        for (size_t i = marks.size(); i-- > 0;) {
            const uint64_t from = marks[i].snapshot.steps;
            if (from >= before) continue;
            const uint64_t end = i + 1 < marks.size() ? std::min(marks[i + 1].snapshot.steps, before) : before;
            if (!Rewind(from)) return -1;
            int64_t last = -1;
            // A restored run does not pause where it stands: see for it here.
            if (breakpoints.count(run.ProgramPosition()) != 0) last = static_cast<int64_t>(from);
            while (run.Steps() < end) {
                const TRunStatus status = run.Resume(end - run.Steps());
                if (status != TRunStatus::Breakpoint) break;
                if (run.Steps() < end) last = static_cast<int64_t>(run.Steps());
                const int64_t here = run.ProgramPosition();
                run.SetBreakpoint(here, false);
                const TRunStatus stepped = run.Resume(1);
                run.SetBreakpoint(here, true);
                if (stepped != TRunStatus::BudgetSpent && stepped != TRunStatus::Breakpoint) break;
            }
            if (last >= 0) return last;
        }
        return -1;
    }
    // A line of code run on the paused machine as the prompt of -i runs
    // it, for at most `limit`: what became of it, and both stacks.
    std::string RunLine(std::string_view text, std::chrono::milliseconds limit) {
        auto code = std::make_shared<TCodeBuffer>();
        LoadCode(text, *code);
        TRunOptions options;
        TRun line(_machine, _console, code, options);
        const auto start = std::chrono::steady_clock::now();
        TRunStatus status = TRunStatus::BudgetSpent;
        while (status == TRunStatus::BudgetSpent && std::chrono::steady_clock::now() - start < limit) {
            status = line.Resume(uint64_t{1} << 16);
        }
        FlushOutput();
        std::string said;
        if (status == TRunStatus::Stopped) {
            said = TextToUtf8(StopMessage(line.Result())) + "\n";
        } else if (status == TRunStatus::BudgetSpent) {
            said = "stopped after " + std::to_string(line.Steps()) + " steps: the line ran too long\n";
        } else if (status == TRunStatus::WaitingForInput) {
            said = "the line waits for input, which has ended\n";
        }
        // What follows this step now differs from what was recorded.
        const uint64_t steps = run.Steps();
        while (!marks.empty() && marks.back().snapshot.steps > steps) {
            markBytes -= marks.back().snapshot.Bytes();
            marks.pop_back();
        }
        return said;
    }

    static constexpr size_t kMaxMarks = 256;
    static constexpr size_t kMaxMarkBytes = size_t{256} << 20;
    std::vector<TMark> marks;
    size_t markBytes = 0;
    std::chrono::milliseconds markInterval{50};
    std::chrono::steady_clock::time_point lastMark = std::chrono::steady_clock::now();
    uint64_t written = 0;  // bytes the program wrote in this run, to where it stands
    uint64_t shown = 0;    // bytes sent to the client: the furthest the run got

    const TSourceText source;

private:
    std::shared_ptr<TCodeBuffer> _program;

public:
    const TLineIndex index;
    // When set, breakpoints are not placed in the run, and an error stop ends the session instead
    // of pausing it.
    const bool noDebug;
    std::set<int64_t> breakpoints;  // the positions set in the run
    // Collects what the console flushes until SendOutput passes it on and empties it.
    TStringSink output;

private:
    static std::shared_ptr<TCodeBuffer> Load(const TSourceText& source) {
        auto code = std::make_shared<TCodeBuffer>();
        // The first codeFrom bytes, the script line measured in Launch, are not part of the code.
        // Going through a string_view avoids a copy of the whole source.
        LoadCode(std::string_view(source.raw).substr(source.codeFrom), *code);
        return code;
    }

    TMachine _machine;
    TStringSource _input;
    TConsole _console;

public:
    // Last: it runs on the machine and the console above.
    TRun run;
};

TAdapter::TAdapter(TSend send) : _send(std::move(send)) {}

// Defined here because destroying the session needs the complete type TSession, which is known
// only in this file.
TAdapter::~TAdapter() = default;

void TAdapter::Respond(const json& request, json body) {
    // Responses and events draw on the same counter, so the numbers follow the order of sending.
    _send(json{{"seq", _seq++},
               {"type", "response"},
               {"request_seq", SeqOf(request)},
               {"success", true},
               {"command", StringField(request, "command")},
               {"body", std::move(body)}});
}

void TAdapter::Fail(const json& request, const std::string& message) {
    // The text goes out twice: as the short message, and as the structured error whose showUser
    // asks the client to display it.
    _send(json{{"seq", _seq++},
               {"type", "response"},
               {"request_seq", SeqOf(request)},
               {"success", false},
               {"command", StringField(request, "command")},
               {"message", message},
               {"body", {{"error", {{"id", 1}, {"format", message}, {"showUser", true}}}}}});
}

void TAdapter::Event(const char* name, json body) {
    _send(json{{"seq", _seq++}, {"type", "event"}, {"event", name}, {"body", std::move(body)}});
}

void TAdapter::Notice(const std::string& text) {
    Event("output", {{"category", "console"}, {"output", "duostack: " + text + "\n"}});
}

void TAdapter::Handle(const json& message) {
    if (!message.is_object()) return Notice("a message that is not a JSON object was ignored");
    const std::string type = StringField(message, "type");
    // A response answers a request of ours; there are none, so it is dropped.
    if (type == "response") return;
    if (type != "request") {
        // A request that says what it is may still be answered.
        if (message.contains("command")) return Fail(message, "a message whose type is not 'request'");
        return Notice("a message that is no request was ignored");
    }
    const json& request = message;
    const std::string command = StringField(request, "command");
    try {
        if (command == "initialize") {
            Initialize(request);
        } else if (command == "launch") {
            Launch(request);
        } else if (command == "attach") {
            Fail(request, "duostack cannot attach to a running program; use launch");
        } else if (command == "configurationDone") {
            Respond(request);
            _configured = true;
            if (_session && !_started) Start();
        } else if (command == "setBreakpoints") {
            SetBreakpoints(request);
        } else if (command == "breakpointLocations") {
            BreakpointLocations(request);
        } else if (command == "setExceptionBreakpoints") {
            Respond(request, {{"breakpoints", json::array()}});
        } else if (command == "threads") {
            Respond(request, {{"threads", {{{"id", kThreadId}, {"name", "duostack"}}}}});
        } else if (command == "stackTrace") {
            StackTrace(request);
        } else if (command == "scopes") {
            Scopes(request);
        } else if (command == "variables") {
            Variables(request);
        } else if (command == "exceptionInfo") {
            ExceptionInfo(request);
        } else if (command == "continue" || command == "next" || command == "stepIn" ||
                   command == "stepOut") {
            Go(request, command);
        } else if (command == "stepBack" || command == "reverseContinue") {
            GoBack(request, command);
        } else if (command == "evaluate") {
            Evaluate(request);
        } else if (command == "pause") {
            Respond(request);
            if (_running) _pauseAsked = true;
        } else if (command == "terminate") {
            Respond(request);
            // The run ends here, as the client's own end of it.
            Exit();
        } else if (command == "disconnect") {
            Respond(request);
            _running = false;
            _disconnected = true;
        } else {
            Fail(request, "duostack does not support the request '" + command + "'");
        }
    } catch (const std::exception& error) {
        // Arguments of the wrong shape: the request fails, the session goes on.
        Fail(request, std::string("bad arguments for '") + command + "': " + error.what());
    }
}

void TAdapter::Initialize(const json& request) {
    const json arguments = request.value("arguments", json::object());
    _linesFrom1 = Argument<bool>(arguments, "linesStartAt1").value_or(true);
    _columnsFrom1 = Argument<bool>(arguments, "columnsStartAt1").value_or(true);
    Respond(request, {{"supportsConfigurationDoneRequest", true},
                      {"supportsBreakpointLocationsRequest", true},
                      {"supportsExceptionInfoRequest", true},
                      {"supportsTerminateRequest", true},
                      {"supportsDelayedStackTraceLoading", true},
                      {"supportsConditionalBreakpoints", false},
                      {"supportsHitConditionalBreakpoints", false},
                      {"supportsFunctionBreakpoints", false},
                      {"supportsSetVariable", false},
                      {"supportsStepBack", true},
                      {"supportsEvaluateForHovers", true},
                      {"supportsRestartRequest", false},
                      {"exceptionBreakpointFilters", json::array()}});
}

void TAdapter::Launch(const json& request) {
    if (_session) return Fail(request, "a program is already launched");
    const json arguments = request.value("arguments", json::object());
    const std::optional<std::string> program = Argument<std::string>(arguments, "program");
    if (!program || program->empty()) return Fail(request, "launch needs a 'program' to run");
    // Standard input carries the protocol; the program cannot come from it,
    // by name or by any path to it: reading it would take the requests.
    if (*program == "-" || IsStandardInput(AbsolutePath(*program))) {
        return Fail(request, "the program cannot be read from standard input");
    }
    const std::optional<std::string> input = Argument<std::string>(arguments, "input");
    const std::optional<std::string> inputFile = Argument<std::string>(arguments, "inputFile");
    if (input && inputFile) return Fail(request, "give 'input' or 'inputFile', not both");
    if (inputFile && (*inputFile == "-" || IsStandardInput(AbsolutePath(*inputFile)))) {
        return Fail(request, "the input file cannot be standard input");
    }
    const std::optional<uint64_t> maxSteps = PositiveCount(arguments, "maxSteps");
    if (maxSteps && *maxSteps == 0) return Fail(request, "'maxSteps' must be a positive number");

    const size_t memoryLimit = DefaultMemoryLimit();
    TSourceText source;
    const TOpened opened = ReadSourceFile(AbsolutePath(*program), "", source, memoryLimit / 32);
    if (opened.result != TOpenResult::Ok) {
        // The command line's words, with why after them: an editor shows
        // one message, not the console's line and its reason apart.
        return Fail(request, LoadFailureLine(source.name) + ": " + OpenFailureReason(opened));
    }
    source.codeFrom = ScriptLineLength(source.raw);
    std::string inputBytes = input.value_or("");
    if (inputFile) {
        TSourceText text;
        const TOpened read = ReadSourceFile(AbsolutePath(*inputFile), "", text, memoryLimit / 8);
        if (read.result != TOpenResult::Ok) {
            return Fail(request,
                        "Could not read the input file " + text.name + ": " + OpenFailureReason(read));
        }
        inputBytes = std::move(text.raw);
    }

    TRunOptions options;
    options.maxSteps = maxSteps.value_or(0);
    options.native = !Argument<bool>(arguments, "noJit").value_or(false);
    const bool noDebug = Argument<bool>(arguments, "noDebug").value_or(false);
    _stopOnEntry = Argument<bool>(arguments, "stopOnEntry").value_or(false) && !noDebug;
    _session = std::make_unique<TSession>(std::move(source), std::move(inputBytes), options,
                                          memoryLimit, noDebug);
    Respond(request);
    // Breakpoints can be set from now on.
    Event("initialized");
    if (_configured) Start();
}

void TAdapter::Start() {
    _started = true;
    TRun& run = _session->run;
    // Going back needs the start: every replay begins at a snapshot.
    if (!_session->noDebug) _session->Mark();
    if (_stopOnEntry) {
        const TRunStatus status = run.Resume(0);
        SendOutput();
        if (status == TRunStatus::BudgetSpent || status == TRunStatus::Breakpoint) {
            Stopped("entry");
        } else {
            Report(status, "entry");
        }
        return;
    }
    _running = true;
}

void TAdapter::Go(const json& request, const std::string& command) {
    if (!_session || !_started) return Fail(request, "the program has not started");
    Respond(request, command == "continue" ? json{{"allThreadsContinued", true}} : json::object());
    // A step or continue that arrives while the program runs, or after its end, is answered but
    // has no other effect.
    if (_exited || _running) return;
    TRun& run = _session->run;
    // After an error stop nothing runs any more: the run is over.
    if (run.Status() == TRunStatus::Stopped) return Exit();
    if (command == "next") {
        // The run is to pause when it is back at the present depth, so a macro called by this
        // instruction runs through first. From depth 2, next pauses at 2 and stepOut at 1.
        run.PauseAtDepth(run.Depth());
    } else if (command == "stepOut") {
        // Out of the main program is to its end.
        if (run.Depth() > 0) run.PauseAtDepth(run.Depth() - 1);
    }
    // The instruction the run stands at runs first, as after a stop at a
    // breakpoint, even under a breakpoint set there since the run stopped.
    const int64_t here = run.ProgramPosition();
    // Negative positions do not enter the set, so a run that stands outside the program's file
    // finds no breakpoint here.
    const bool under = _session->breakpoints.count(here) != 0;
    if (under) run.SetBreakpoint(here, false);
    const TRunStatus status = run.Resume(1);
    // Put back before anything is reported, so that the run and the session's set agree again for
    // the next stop.
    if (under) run.SetBreakpoint(here, true);
    SendOutput();
    // stepIn is done after one instruction. The other commands are done here only if that
    // instruction ended, stopped or paused the run; otherwise Advance carries on.
    if (command == "stepIn" || status != TRunStatus::BudgetSpent) return Report(status, "step");
    _running = true;
}

void TAdapter::Advance() {
    if (!_running) return;
    TRun& run = _session->run;
    const auto start = std::chrono::steady_clock::now();
    const TRunStatus status = run.Resume(_slice);
    const auto took = std::chrono::steady_clock::now() - start;
    if (took < kSliceTime / 2 && _slice < (uint64_t{1} << 40)) {
        _slice *= 2;
    } else if (took > kSliceTime * 2 && _slice > 1024) {
        _slice /= 2;
    }
    SendOutput();
    if (status == TRunStatus::BudgetSpent && !_session->noDebug &&
        std::chrono::steady_clock::now() - _session->lastMark > _session->markInterval) {
        _session->Mark();
        _session->lastMark = std::chrono::steady_clock::now();
    }
    if (status == TRunStatus::BudgetSpent && !_pauseAsked) return;
    _running = false;
    _pauseAsked = false;
    Report(status, status == TRunStatus::BudgetSpent ? "pause" : "step");
}

void TAdapter::Report(TRunStatus status, const char* reason) {
    TRun& run = _session->run;
    // A step's pause condition ends with whichever stop came first.
    run.PauseAtDepth(kNoBudget);
    switch (status) {
        case TRunStatus::Ended: return Exit();
        case TRunStatus::Stopped: {
            // Kept for later: in a debugged run the error first shows as a pause, and Exit sends
            // the code when the client next continues or steps.
            _exitCode = ExitCodeOf(run.Result().stop);
            Event("output", {{"category", "stderr"}, {"output", _session->StopLine() + "\n"}});
            if (_session->noDebug) return Exit();
            return Stopped("exception", TextToUtf8(StopMessage(run.Result())));
        }
        case TRunStatus::Breakpoint:
            // Pauses at a depth come with this status as well. They are told as the caller's
            // reason, and only a set position as "breakpoint".
            return Stopped(run.BreakReason() == TBreak::Position ? "breakpoint" : reason);
        // The launch input is a string: the run never waits for more.
        case TRunStatus::BudgetSpent:
        case TRunStatus::WaitingForInput: return Stopped(reason);
    }
}

void TAdapter::Stopped(const char* reason, const std::string& text) {
    const TRunStatus status = _session->run.Status();
    if (status != TRunStatus::Stopped && status != TRunStatus::Ended) _session->Mark();
    json body = {{"reason", reason}, {"threadId", kThreadId}, {"allThreadsStopped", true}};
    if (!text.empty()) {
        body["text"] = text;
        body["description"] = "Paused on error";
    }
    Event("stopped", std::move(body));
}

void TAdapter::Exit() {
    // Several paths lead here, and terminate sets the flag itself; the test keeps the two events
    // from going out twice.
    if (_exited) return;
    _exited = true;
    _running = false;
    // The last output must precede exited and terminated, after which a client may stop listening.
    SendOutput();
    Event("exited", {{"exitCode", _exitCode}});
    Event("terminated");
}

void TAdapter::SendOutput() {
    if (!_session) return;
    // Every step writes whole characters, so what is flushed between two
    // slices is whole UTF-8.
    const std::string fresh = _session->TakeOutput();
    if (fresh.empty()) return;
    Event("output", {{"category", "stdout"}, {"output", fresh}});
}

void TAdapter::GoBack(const json& request, const std::string& command) {
    if (!_session || !_started || _exited) return Fail(request, "the program is not running");
    if (_running) return Fail(request, "the program is running: pause it first");
    if (_session->noDebug) return Fail(request, "a run without debugging cannot go back");
    TRun& run = _session->run;
    const uint64_t now = run.Steps();
    int64_t target = 0;
    const char* reason = "step";
    if (command == "stepBack") {
        target = now > 0 ? static_cast<int64_t>(now - 1) : 0;
    } else {
        target = _session->LastBreakpointBefore(now);
        reason = "breakpoint";
        if (target < 0) {
            target = 0;
            reason = "entry";
        }
    }
    if (!_session->Rewind(static_cast<uint64_t>(target))) {
        return Fail(request, "could not go back: the snapshot needs more memory than is left");
    }
    Respond(request);
    _exitCode = 0;
    Stopped(target == 0 && command == "stepBack" ? "entry" : reason);
}

void TAdapter::Evaluate(const json& request) {
    const json arguments = request.value("arguments", json::object());
    const std::string expression = Argument<std::string>(arguments, "expression").value_or("");
    const std::string context = Argument<std::string>(arguments, "context").value_or("watch");
    if (!_session || !_started || _exited) return Fail(request, "the program is not running");
    if (_running) return Fail(request, "the program is running: pause it first");
    if (context == "repl") {
        // A line of code on the paused machine; the stacks after it.
        SendOutput();
        _session->shown = _session->written;
        const std::string said =
            _session->RunLine(expression, std::chrono::milliseconds(kLineTime));
        SendOutput();
        const TRun& run = _session->run;
        const int mode = run.Machine().Mode();
        std::string result = said;
        for (int which = 0; which < 2; ++which) {
            const TInspected stack = Inspect(run, which == 0 ? "s0" : "s1", kMaxCells);
            result += "s" + std::to_string(which) + (which == mode ? " (active): " : ": ") +
                      stack.text + (which == 0 ? "\n" : "");
        }
        return Respond(request, {{"result", result}, {"variablesReference", 0}});
    }
    const TInspected inspected = Inspect(_session->run, expression, kMaxCells);
    if (!inspected.ok) return Fail(request, inspected.text);
    json body = {{"result", inspected.text}, {"variablesReference", 0}};
    if (inspected.stack >= 0) {
        const TMachine& m = _session->run.Machine();
        body["variablesReference"] = inspected.stack == 0 ? kStack0 : kStack1;
        body["indexedVariables"] = (inspected.stack == 0 ? m.Stack0() : m.Stack1()).Count();
    }
    Respond(request, std::move(body));
}

void TAdapter::SetBreakpoints(const json& request) {
    const json arguments = request.value("arguments", json::object());
    const json source = arguments.value("source", json::object());
    const std::string path = Argument<std::string>(source, "path").value_or("");
    // Each breakpoint as a line and an optional column; old clients send
    // only the lines.
    std::vector<std::pair<int64_t, int64_t>> wanted;
    if (arguments.contains("breakpoints")) {
        for (const json& b : arguments.at("breakpoints")) {
            const std::optional<int64_t> column = Argument<int64_t>(b, "column");
            wanted.emplace_back(OurLine(b.at("line").get<int64_t>()), column ? OurColumn(*column) : 0);
        }
    } else if (arguments.contains("lines")) {
        for (const json& line : arguments.at("lines")) wanted.emplace_back(OurLine(line.get<int64_t>()), 0);
    }

    const bool ours = _session && !path.empty() && SameFile(path, _session->source.name);
    std::vector<int64_t> positions;
    for (const auto& [line, column] : wanted) {
        // A place where nothing runs moves on along its line to code that can.
        positions.push_back(ours ? _session->index.BreakpointAt(line, column) : -1);
    }
    if (ours) {
        TRun& run = _session->run;
        run.ClearBreakpoints();
        _session->breakpoints.clear();
        if (!_session->noDebug) {
            for (const int64_t p : positions) {
                if (p >= 0 && run.SetBreakpoint(p, true)) _session->breakpoints.insert(p);
            }
        }
    }
    const std::vector<TSourceText::TLocation> places =
        ours ? _session->Places(positions) : std::vector<TSourceText::TLocation>(positions.size());
    json breakpoints = json::array();
    for (size_t i = 0; i < wanted.size(); ++i) {
        json b = {{"id", _breakpointIds++},
                  {"verified", positions[i] >= 0},
                  {"source", source}};
        if (positions[i] >= 0) {
            b["line"] = ClientLine(places[i].line);
            b["column"] = ClientColumn(places[i].column);
        } else {
            b["line"] = ClientLine(wanted[i].first);
            b["message"] = !_session ? "no program is launched yet"
                           : !ours   ? "not in the program being debugged"
                           : wanted[i].second != 0
                               ? "no instruction that can run on this line from this column"
                               : "no instruction that can run on this line";
        }
        breakpoints.push_back(std::move(b));
    }
    Respond(request, {{"breakpoints", std::move(breakpoints)}});
}

void TAdapter::BreakpointLocations(const json& request) {
    const json arguments = request.value("arguments", json::object());
    const json source = arguments.value("source", json::object());
    const std::string path = Argument<std::string>(source, "path").value_or("");
    json places = json::array();
    if (_session && !path.empty() && SameFile(path, _session->source.name)) {
        const int64_t line = OurLine(arguments.at("line").get<int64_t>());
        const std::optional<int64_t> column = Argument<int64_t>(arguments, "column");
        const std::optional<int64_t> endLine = Argument<int64_t>(arguments, "endLine");
        const std::optional<int64_t> endColumn = Argument<int64_t>(arguments, "endColumn");
        const TSourceText::TLocation from{line, column ? OurColumn(*column) : 1};
        const TSourceText::TLocation to{endLine ? OurLine(*endLine) : line,
                                        endColumn ? OurColumn(*endColumn) : 0};
        for (const auto& at : _session->index.Instructions(from, to, kMaxPlaces)) {
            places.push_back({{"line", ClientLine(at.line)}, {"column", ClientColumn(at.column)}});
        }
    }
    Respond(request, {{"breakpoints", std::move(places)}});
}

void TAdapter::StackTrace(const json& request) {
    const json arguments = request.value("arguments", json::object());
    // After an error stop the frames remain available, since the status is then Stopped and not
    // Ended.
    if (!_session || !_started || _exited || _session->run.Status() == TRunStatus::Ended) {
        return Respond(request, {{"stackFrames", json::array()}, {"totalFrames", 0}});
    }
    const TRun& run = _session->run;
    // The main program is a frame too: at depth 0 there is one.
    const uint64_t total = run.Depth() + 1;
    const uint64_t first = static_cast<uint64_t>(
        std::max<int64_t>(0, Argument<int64_t>(arguments, "startFrame").value_or(0)));
    const int64_t levels = Argument<int64_t>(arguments, "levels").value_or(0);
    const uint64_t count = levels > 0 ? static_cast<uint64_t>(levels) : kMaxFrames;
    // A first frame past the end gives an empty range. With 2500 frames and no levels asked, 0 to
    // 999 are sent, and totalFrames lets the client ask for the rest.
    const uint64_t end = first >= total ? first : std::min(total, first + count);

    // Frame k: 0 is the running code, k its k-th caller.
    std::vector<TMacroId> macros;
    std::vector<int64_t> positions;
    const std::span<const TFrame> callers = run.Frames();
    for (uint64_t k = first; k < end; ++k) {
        if (k == 0) {
            macros.push_back(run.Macro());
            positions.push_back(run.ProgramPosition());
        } else {
            // The callers are stored from the outermost inward, the reverse of the protocol's
            // order. With a total of 3, k = 1 reads entry 1 and k = 2 reads entry 0.
            const TFrame& frame = callers[static_cast<size_t>(total - 1 - k)];
            macros.push_back(frame.macro);
            positions.push_back(_session->InProgram(frame.macro, frame.position));
        }
    }
    const auto places = _session->Places(positions);
    const json source = {{"name", BaseName(_session->source.name)},
                         {"path", _session->source.name}};
    json frames = json::array();
    for (size_t i = 0; i < macros.size(); ++i) {
        json frame = {{"id", static_cast<int64_t>(first + i)},
                      {"name", FrameName(macros[i])},
                      {"line", 0},
                      {"column", 0}};
        if (places[i].line > 0) {
            frame["source"] = source;
            frame["line"] = ClientLine(places[i].line);
            frame["column"] = ClientColumn(places[i].column);
        }
        frames.push_back(std::move(frame));
    }
    Respond(request, {{"stackFrames", std::move(frames)}, {"totalFrames", total}});
}

void TAdapter::Scopes(const json& request) {
    if (!_session) return Respond(request, {{"scopes", json::array()}});
    // The requested frame is not looked at: stacks and macros belong to the machine, so the scopes
    // are the same for all frames.
    const TMachine& m = _session->run.Machine();
    int64_t macros = 0;
    for (int c = 0; c < 256; ++c) macros += m.Macros().IsDefined(static_cast<uint8_t>(c)) ? 1 : 0;
    // The 5 has to match the values that Variables adds for the machine: mode, skip, raw, steps
    // and depth.
    Respond(request, {{"scopes",
                       {{{"name", "Stack 0"},
                         {"variablesReference", kStack0},
                         {"indexedVariables", m.Stack0().Count()},
                         {"expensive", false}},
                        {{"name", "Stack 1"},
                         {"variablesReference", kStack1},
                         {"indexedVariables", m.Stack1().Count()},
                         {"expensive", false}},
                        {{"name", "Machine"},
                         {"variablesReference", kMachineScope},
                         {"namedVariables", 5},
                         {"presentationHint", "registers"},
                         {"expensive", false}},
                        {{"name", "Macros"},
                         {"variablesReference", kMacroScope},
                         {"namedVariables", macros},
                         {"expensive", false}}}}});
}

void TAdapter::Variables(const json& request) {
    const json arguments = request.value("arguments", json::object());
    const int64_t reference = arguments.at("variablesReference").get<int64_t>();
    const std::string filter = Argument<std::string>(arguments, "filter").value_or("");
    json variables = json::array();
    auto add = [&variables](std::string name, std::string value) {
        // Reference 0 tells the client that a variable has no children to expand.
        variables.push_back(
            {{"name", std::move(name)}, {"value", std::move(value)}, {"variablesReference", 0}});
    };
    if (!_session) return Respond(request, {{"variables", std::move(variables)}});
    const TRun& run = _session->run;
    const TMachine& m = run.Machine();

    if (reference == kStack0 || reference == kStack1) {
        // Cells from the top: the top is "0".
        const TCellStack& stack = reference == kStack0 ? m.Stack0() : m.Stack1();
        const int64_t start = std::max<int64_t>(0, Argument<int64_t>(arguments, "start").value_or(0));
        const std::optional<int64_t> asked = Argument<int64_t>(arguments, "count");
        // A start beyond the last cell leaves 0 rather than a negative count.
        const int64_t left = std::max<int64_t>(0, stack.Count() - start);
        // A count of 0 is treated as none given. Of 2500 cells, 1000 are then listed.
        const int64_t count = asked && *asked > 0 ? std::min(*asked, left) : std::min(kMaxCells, left);
        // Cells are indexed variables, so a client that asks for named ones gets none.
        if (filter != "named") {
            for (int64_t i = start; i < start + count; ++i) {
                // At counts from the bottom and the list from the top: with 3 cells, variable 0 is
                // At(2).
                add(std::to_string(i), std::to_string(stack.At(stack.Count() - 1 - i)));
            }
            // The closing note is for clients that gave no count; one that pages would take it for
            // a cell.
            if (!asked && count < left) {
                add("…", std::to_string(left - count) + " more cells");
            }
        }
    } else if (reference == kMachineScope) {
        add("mode", std::to_string(m.Mode()));
        add("skip", m.SkipNext() ? "true" : "false");
        add("raw", m.RawNext() ? "true" : "false");
        add("steps", std::to_string(run.Steps()));
        add("depth", std::to_string(run.Depth()));
    } else if (reference == kMacroScope) {
        for (int c = 0; c < 256; ++c) {
            const TCodeView& body = m.Macros().Entry(static_cast<uint8_t>(c));
            // An empty body is how an entry without anything to show appears, so it is skipped.
            if (body.length == 0) continue;
            const auto* bytes = reinterpret_cast<const char*>(body.root->Bytes() + body.offset);
            const size_t shown = std::min(static_cast<size_t>(body.length), kMaxBodyShown);
            std::string text(bytes, shown);
            if (shown < static_cast<size_t>(body.length)) {
                // The cut may fall inside a character, and a partial one would make the JSON
                // string invalid UTF-8. If the last 2 of the 1000 bytes begin a three-byte
                // character, 998 are kept.
                text.resize(shown - UnfinishedTail(text));
                text += "…";
            }
            add(MacroName(static_cast<uint8_t>(c)), std::move(text));
        }
    }
    // A reference that matches no scope falls through to here and gets an empty list.
    Respond(request, {{"variables", std::move(variables)}});
}

void TAdapter::ExceptionInfo(const json& request) {
    // Only an error stop fills in a stop to describe; at a breakpoint or a step the request fails.
    if (!_session || _session->run.Status() != TRunStatus::Stopped) {
        return Fail(request, "the program is not stopped by an error");
    }
    const TRunResult& result = _session->run.Result();
    const std::string message = TextToUtf8(StopMessage(result));
    // The description is the bare message, while the details add file, line and column where the
    // code has a place.
    Respond(request, {{"exceptionId", NameOf(result.stop)},
                      {"description", message},
                      {"breakMode", "always"},
                      {"details", {{"message", _session->StopLine()}}}});
}

}  // namespace duostack
