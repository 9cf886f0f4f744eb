#include "debugger/debugger.h"

#include <algorithm>

#include "engine/source.h"
#include "engine/trace.h"
#include "host/platform.h"
#include "host/report.h"
#include "host/view.h"

namespace duostack {

namespace {

// Steps between two looks at Ctrl-C.
constexpr uint64_t kSlice = 1u << 20;
// Cells of each stack "stacks" shows; frames "frames" lists.
constexpr int64_t kStackCells = 64;
constexpr size_t kFramesShown = 20;
constexpr std::string_view kPrompt = "(ds) ";

constexpr const char* kHelp =
    "Commands (a blank line repeats step, next, finish, continue or run):\n"
    "  step, s            run one instruction, into a macro\n"
    "  next, n            run one instruction, a macro call as a whole\n"
    "  finish, fin        run until the running macro returns\n"
    "  continue, c        run until a breakpoint, a watched definition or the end\n"
    "  run N              run N instructions (or to a breakpoint first)\n"
    "  break LINE:COL     pause before the instruction at that place of the source\n"
    "  break 'c'          pause before every instruction that is the character c\n"
    "  break              list the breakpoints\n"
    "  delete [N]         remove breakpoint N, or all of them\n"
    "  watch c            pause right after a definition of macro c\n"
    "  unwatch c          stop watching c\n"
    "  where              show where the run stands\n"
    "  stacks             both stacks, top first\n"
    "  macros             every macro with its body's place in the program\n"
    "  frames, bt         the macro calls, innermost first\n"
    "  info               steps, depth, flags, breakpoints and watches\n"
    "  restart            run the program again from the start, keeping breakpoints\n"
    "  help, quit\n"
    "Ctrl-C pauses a running program. When the program reads a line, it is read\n"
    "here, after a \"? \" prompt on a terminal.\n";

std::string Steps(uint64_t count) {
    return std::to_string(count) + (count == 1 ? " step" : " steps");
}

std::string_view Trim(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// A character given as c or 'c'; -1 when the text is neither.
int CharacterArgument(std::string_view text) {
    if (text.size() == 1) return static_cast<uint8_t>(text[0]);
    if (text.size() == 3 && text.front() == '\'' && text.back() == '\'') {
        return static_cast<uint8_t>(text[1]);
    }
    return -1;
}

bool ParseNumber(std::string_view text, int64_t& value) {
    if (text.empty() || text.size() > 15) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

}  // namespace

// Sees the run's skips: the debugger tells a skip it stepped over.
class TDebugger::TWatcher final : public TTracer {
public:
    void OnStep(const TStepInfo&) override { skips.clear(); }
    void OnSkip(const TStepInfo& step) override {
        skips.push_back({run->ProgramPosition(), step.character});
    }
    struct TSkip {
        int64_t position;
        uint8_t character;
    };
    const TRun* run = nullptr;
    std::vector<TSkip> skips;  // since the last step
};

TDebugger::TDebugger(TSourceText source, TLineInput& input, TTrackedSink& programOut,
                     TByteSink& messages, const TDebuggerOptions& options)
    : _source(std::move(source)),
      _input(input),
      _programOut(programOut),
      _messages(messages),
      _options(options) {
    auto program = std::make_shared<TCodeBuffer>();
    LoadCode(std::string_view(_source.raw).substr(_source.codeFrom), *program);
    _program = std::move(program);
    Start();
}

TDebugger::~TDebugger() = default;

void TDebugger::Start() {
    _run.reset();
    _console.reset();
    _machine = std::make_unique<TMachine>(TMachineOptions{_options.memoryLimit});
    _feed = std::make_unique<TFeedSource>();
    _console = std::make_unique<TConsole>(
        *_feed, _programOut,
        TConsoleOptions{.expandLineFeeds = false, .maxLineLength = _options.maxLineLength});
    _watcher = std::make_unique<TWatcher>();
    TRunOptions runOptions;
    runOptions.maxSteps = _options.maxSteps;
    // The tracer keeps every slice in the checked loop, the definition of
    // behaviour.
    runOptions.tracer = _watcher.get();
    _run = std::make_unique<TRun>(*_machine, *_console, _program, runOptions);
    _watcher->run = _run.get();
    ApplyBreakpoints();
    for (int c = 0; c < 256; ++c) {
        if (_watched[c]) _run->BreakOnDefine(static_cast<uint8_t>(c), true);
    }
}

void TDebugger::Say(std::string_view text) {
    if (_options.separateLines && !_programOut.AtLineStart()) {
        _messages.Write(reinterpret_cast<const uint8_t*>("\n"), 1);
        _programOut.MarkLineStart();
    }
    _messages.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void TDebugger::Loop() {
    Say("debugging " + _source.name + ": " + std::to_string(_program->Length()) +
        " instructions; \"help\" lists the commands\n");
    if (Finished() || _program->Length() == 0) {
        Say("the program is empty\n");
    } else {
        ShowWhere();
    }
    const TInterruptGuard interrupts;
    for (;;) {
        std::string line;
        const TLineRead read = _input.ReadLine(kPrompt, line, true);
        if (read == TLineRead::Interrupted) continue;
        if (read == TLineRead::Ended) {
            if (_input.ShowsPrompts()) Say("\n");
            return;
        }
        if (!Execute(line)) return;
    }
}

bool TDebugger::Execute(std::string_view command) {
    command = Trim(command);
    if (command.empty()) {
        if (_lastCommand.empty()) return true;
        command = _lastCommand;
    }
    const size_t space = command.find_first_of(" \t");
    const std::string name(command.substr(0, space));
    const std::string_view argument =
        space == std::string_view::npos ? std::string_view() : Trim(command.substr(space));
    const bool repeatable = name == "step" || name == "s" || name == "next" || name == "n" ||
                            name == "finish" || name == "fin" || name == "continue" ||
                            name == "c" || name == "run";
    _lastCommand = repeatable ? std::string(command) : std::string();

    if (name == "quit" || name == "q") return false;
    if (name == "help" || name == "h") {
        Say(kHelp);
    } else if (name == "step" || name == "s") {
        Go(1);
    } else if (name == "next" || name == "n") {
        if (!Finished()) _run->PauseAtDepth(_run->Depth());
        Go(kNoBudget);
    } else if (name == "finish" || name == "fin") {
        if (!Finished() && _run->Depth() == 0) {
            Say("not in a macro: \"finish\" runs until a macro returns\n");
        } else {
            if (!Finished()) _run->PauseAtDepth(_run->Depth() - 1);
            Go(kNoBudget);
        }
    } else if (name == "continue" || name == "c") {
        Go(kNoBudget);
    } else if (name == "run") {
        uint64_t count = 0;
        if (!ParseStepCount(argument, count)) {
            Say("run takes a number of steps: run 100, run 5k\n");
        } else {
            Go(count);
        }
    } else if (name == "break" || name == "b") {
        Break(argument);
    } else if (name == "delete" || name == "d") {
        Delete(argument);
    } else if (name == "watch" || name == "w") {
        Watch(argument, true);
    } else if (name == "unwatch") {
        Watch(argument, false);
    } else if (name == "where") {
        if (Finished()) {
            Report(_run->Status(), false);
        } else {
            ShowWhere();
        }
    } else if (name == "stacks") {
        Say(StacksText(*_machine, kStackCells));
    } else if (name == "macros") {
        ShowMacros();
    } else if (name == "frames" || name == "bt") {
        ShowFrames();
    } else if (name == "info" || name == "i") {
        ShowInfo();
    } else if (name == "restart") {
        Start();
        Say("restarted\n");
        if (!Finished() && _program->Length() > 0) ShowWhere();
    } else {
        Say("unknown command \"" + name + "\"; \"help\" lists the commands\n");
    }
    return true;
}

bool TDebugger::Finished() const {
    return _run->Status() == TRunStatus::Ended || _run->Status() == TRunStatus::Stopped;
}

void TDebugger::Go(uint64_t budget) {
    if (Finished()) {
        Say(_run->Status() == TRunStatus::Ended
                ? "the program has ended; \"restart\" runs it again\n"
                : "the program has stopped; \"restart\" runs it again\n");
        return;
    }
    const uint64_t start = _run->Steps();
    const uint64_t target = budget > kNoBudget - start ? kNoBudget : start + budget;
    bool interrupted = false;
    TRunStatus status;
    for (;;) {
        const uint64_t left = target - _run->Steps();
        status = _run->Resume(std::min(left, kSlice));
        _console->Flush();
        // A breakpoint where the run already stood: the command goes past it.
        if (status == TRunStatus::Breakpoint && _run->BreakReason() == TBreak::Position &&
            _run->Steps() == start) {
            continue;
        }
        if (status == TRunStatus::BudgetSpent) {
            if (_run->Steps() >= target) break;
            if (TakeInterrupt()) {
                interrupted = true;
                break;
            }
            continue;
        }
        if (status != TRunStatus::WaitingForInput) break;
        if (_input.ShowsPrompts() && !_programOut.AtLineStart()) Say("");
        if (!FeedProgramLine(_input, *_feed)) {
            interrupted = true;
            break;
        }
    }
    if (!interrupted) TakeInterrupt();
    // A step over or out that something else cut short is dropped.
    _run->PauseAtDepth(kNoBudget);
    Report(status, interrupted);
}

void TDebugger::Report(TRunStatus status, bool interrupted) {
    for (const TWatcher::TSkip& skip : _watcher->skips) {
        Say("skipped " + CharacterName(skip.character) + " at " + Place(skip.position) + "\n");
    }
    _watcher->skips.clear();
    if (interrupted) Say("interrupted\n");
    switch (status) {
        case TRunStatus::Ended:
            Say("the program ended after " + Steps(_run->Steps()) + "\n");
            return;
        case TRunStatus::Stopped: {
            const TRunResult& result = _run->Result();
            std::string text = TextToUtf8(StopMessage(result));
            if (result.where.root != _program.get()) {
                Say(text + " in step " + std::to_string(result.steps) + "\n");
                return;
            }
            const int64_t at = result.where.offset + result.position;
            text += " at " + Place(at) + " " + CharacterName(_program->Bytes()[at]) + " in step " +
                    std::to_string(result.steps);
            if (result.macro != kMainProgram) {
                text += ", in macro " + CharacterName(static_cast<uint8_t>(result.macro));
            }
            const auto [from, to] = Body(result.macro);
            Say(text + "\n" + ExcerptText(_source, at, from, to));
            return;
        }
        case TRunStatus::Breakpoint:
            switch (_run->BreakReason()) {
                case TBreak::Position: {
                    const int64_t here = _run->ProgramPosition();
                    std::string numbers;
                    for (const TBreakpoint& b : _breakpoints) {
                        const bool hit = b.onCharacter ? _program->Bytes()[here] == b.character
                                                       : b.position == here;
                        if (hit) numbers += (numbers.empty() ? "" : ", ") + std::to_string(b.number);
                    }
                    Say("stopped at breakpoint " + numbers + "\n");
                    break;
                }
                case TBreak::Define: {
                    const uint8_t name = static_cast<uint8_t>(_run->LastDefinition().name);
                    const TCodeView& body = _machine->Macros().Entry(name);
                    std::string text = "macro " + CharacterName(name) + " defined";
                    if (body.length == 0) {
                        text += " as nothing: it is no macro now";
                    } else if (body.root == _program.get()) {
                        text += ", its body at " + Place(body.offset) + "-" +
                                Place(body.offset + body.length - 1);
                    }
                    Say(text + "\n");
                    break;
                }
                case TBreak::Depth:
                case TBreak::None: break;
            }
            break;
        case TRunStatus::BudgetSpent:
        case TRunStatus::WaitingForInput: break;
    }
    ShowWhere();
}

std::string TDebugger::Place(int64_t position) const {
    return position < 0 ? std::string("?") : PlaceText(_source, position);
}

std::pair<int64_t, int64_t> TDebugger::Body(TMacroId macro) const {
    if (macro == kMainProgram) return {-1, -1};
    const TCodeView& body = _machine->Macros().Entry(static_cast<uint8_t>(macro));
    if (body.root != _program.get()) return {-1, -1};
    return {body.offset, body.offset + body.length};
}

void TDebugger::ShowWhere() {
    const int64_t at = _run->ProgramPosition();
    if (at < 0) {
        Say("after " + Steps(_run->Steps()) + ", in code outside the program\n");
        return;
    }
    const uint8_t c = _program->Bytes()[at];
    std::string text = "at " + Place(at) + " " + CharacterName(c) + " (" +
                       OpName(_machine->Dispatch(_machine->RawNext(), c)) + "), after " +
                       Steps(_run->Steps());
    if (_run->Macro() != kMainProgram) {
        text += ", depth " + std::to_string(_run->Depth()) + " in macro " +
                CharacterName(static_cast<uint8_t>(_run->Macro()));
    }
    const auto [from, to] = Body(_run->Macro());
    Say(text + "\n" + ExcerptText(_source, at, from, to));
}

void TDebugger::ShowFrames() {
    if (Finished()) {
        Say("the program is not running\n");
        return;
    }
    auto where = [&](TMacroId macro) {
        return macro == kMainProgram
                   ? std::string("in the main program")
                   : "in macro " + CharacterName(static_cast<uint8_t>(macro));
    };
    Say("#0 " + Place(_run->ProgramPosition()) + " " +
        CharacterName(_program->Bytes()[_run->ProgramPosition()]) + " " + where(_run->Macro()) +
        "\n");
    const std::span<const TFrame> frames = _run->Frames();
    const size_t depth = frames.size();
    for (size_t level = 1; level <= depth; ++level) {
        if (level == kFramesShown && depth > kFramesShown) {
            Say("\u2026 " + std::to_string(depth - kFramesShown + 1) + " outer frames\n");
            break;
        }
        const TFrame& frame = frames[depth - level];
        const TCodeView code = frame.macro == kMainProgram
                                   ? TCodeView{_program.get(), 0, _program->Length()}
                                   : _machine->Macros().Entry(static_cast<uint8_t>(frame.macro));
        const int64_t at = code.root == _program.get() ? code.offset + frame.position : -1;
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a
        // literal + string chain here.
        std::string line = "#";
        line += std::to_string(level);
        line += ' ';
        line += Place(at);
        line += ' ';
        line += CharacterName(frame.invoker);
        line += ' ';
        line += where(frame.macro);
        line += '\n';
        Say(line);
    }
}

void TDebugger::ShowMacros() {
    bool any = false;
    for (int c = 0; c < 256; ++c) {
        const TCodeView& body = _machine->Macros().Entry(static_cast<uint8_t>(c));
        if (body.length == 0) continue;
        any = true;
        std::string place;
        if (body.root == _program.get()) {
            place = Place(body.offset) + "-" + Place(body.offset + body.length - 1) + ": ";
        }
        Say(CharacterName(static_cast<uint8_t>(c)) + " " + place + BodyText(body) + "\n");
    }
    if (!any) Say("no macros\n");
}

void TDebugger::ShowInfo() {
    std::string text = "after " + Steps(_run->Steps()) + ", ";
    switch (_run->Status()) {
        case TRunStatus::Ended: text += "ended"; break;
        case TRunStatus::Stopped: text += "stopped"; break;
        default: text += "depth " + std::to_string(_run->Depth()); break;
    }
    text += "; s" + std::to_string(_machine->Mode()) + " is active";
    if (_machine->SkipNext()) text += "; a skip is pending";
    if (_machine->RawNext()) text += "; the raw flag is set";
    text += "\n";
    if (_breakpoints.empty()) {
        text += "no breakpoints\n";
    } else {
        for (const TBreakpoint& b : _breakpoints) text += BreakpointText(b) + "\n";
    }
    std::string watched;
    for (int c = 0; c < 256; ++c) {
        if (_watched[c]) {
            watched += ' ';
            watched += CharacterName(static_cast<uint8_t>(c));
        }
    }
    text += watched.empty() ? "no watched macros\n" : "watching the definitions of" + watched + "\n";
    Say(text);
}

std::string TDebugger::BreakpointText(const TBreakpoint& b) const {
    return "breakpoint " + std::to_string(b.number) +
           (b.onCharacter ? " on " + CharacterName(b.character)
                          : " at " + Place(b.position) + " " +
                                CharacterName(_program->Bytes()[b.position]));
}

void TDebugger::Break(std::string_view argument) {
    if (argument.empty()) {
        if (_breakpoints.empty()) Say("no breakpoints\n");
        for (const TBreakpoint& b : _breakpoints) Say(BreakpointText(b) + "\n");
        return;
    }
    TBreakpoint b{_nextBreakpoint, false, -1, 0};
    const size_t colon = argument.find(':');
    int64_t line = 0, column = 0;
    const int character = CharacterArgument(argument);
    if (argument.size() == 3 && character >= 0) {
        b.onCharacter = true;
        b.character = static_cast<uint8_t>(character);
    } else if (colon != std::string_view::npos && ParseNumber(argument.substr(0, colon), line) &&
               ParseNumber(argument.substr(colon + 1), column)) {
        b.position = _source.PositionAt({line, column});
        if (b.position < 0) {
            Say("no instruction at " + std::string(argument) + "\n");
            return;
        }
    } else {
        Say("break takes LINE:COLUMN, or a character in quotes: break 2:5, break ':'\n");
        return;
    }
    ++_nextBreakpoint;
    _breakpoints.push_back(b);
    ApplyBreakpoints();
    Say(BreakpointText(b) + "\n");
}

void TDebugger::Delete(std::string_view argument) {
    if (argument.empty()) {
        _breakpoints.clear();
        ApplyBreakpoints();
        Say("no breakpoints\n");
        return;
    }
    int64_t number = 0;
    const auto found = std::find_if(_breakpoints.begin(), _breakpoints.end(), [&](const TBreakpoint& b) {
        return ParseNumber(argument, number) && b.number == number;
    });
    if (found == _breakpoints.end()) {
        Say("no breakpoint " + std::string(argument) + "\n");
        return;
    }
    _breakpoints.erase(found);
    ApplyBreakpoints();
    Say("deleted breakpoint " + std::string(argument) + "\n");
}

void TDebugger::Watch(std::string_view argument, bool on) {
    const int c = CharacterArgument(argument);
    if (c < 0) {
        Say(std::string(on ? "watch" : "unwatch") + " takes one character: watch a\n");
        return;
    }
    _watched[c] = on;
    _run->BreakOnDefine(static_cast<uint8_t>(c), on);
    Say(std::string(on ? "watching " : "not watching ") + CharacterName(static_cast<uint8_t>(c)) +
        "\n");
}

void TDebugger::ApplyBreakpoints() {
    _run->ClearBreakpoints();
    const uint8_t* bytes = _program->Bytes();
    for (const TBreakpoint& b : _breakpoints) {
        if (!b.onCharacter) {
            _run->SetBreakpoint(b.position, true);
            continue;
        }
        // Every place that holds the character: a macro body is a stretch
        // of the program, so this is every instruction that is c.
        for (int64_t p = 0; p < _program->Length(); ++p) {
            if (bytes[p] == b.character) _run->SetBreakpoint(p, true);
        }
    }
}

int DebuggerMain(const TCliOptions& options, const char* argv0) {
    const size_t memoryLimit = DefaultMemoryLimit();
    TSourceText source;
    const TOpened opened = ReadProgram(options, argv0, memoryLimit, source);
    if (opened.result != TOpenResult::Ok) {
        WriteErrorLine(source.name + ": " + OpenFailureReason(opened));
        return kExitFailure;
    }
    TFdSink out(1);
    TFdSink err(2);
    TTrackedSink programOut(out);
    const std::unique_ptr<TLineInput> input = OpenLineInput({.promptFd = 2, .historyFile = ""});
    TDebuggerOptions debuggerOptions;
    debuggerOptions.maxSteps = options.maxSteps;
    debuggerOptions.memoryLimit = memoryLimit;
    debuggerOptions.maxLineLength = LineLimit(memoryLimit);
    debuggerOptions.separateLines = IsTerminal(1) && IsTerminal(2);
    TDebugger debugger(std::move(source), *input, programOut, err, debuggerOptions);
    debugger.Loop();
    return 0;
}

}  // namespace duostack
