#include "repl/repl.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "engine/run.h"
#include "engine/source.h"
#include "engine/trace.h"
#include "host/loader.h"
#include "host/platform.h"
#include "host/report.h"
#include "host/source_map.h"
#include "host/terminal.h"
#include "host/version.h"
#include "host/view.h"

namespace duostack {

namespace {

// Steps a run takes between two looks at Ctrl-C: a few milliseconds.
constexpr uint64_t kSlice = 1u << 20;
// Cells of each stack shown after a line, and by \stacks.
constexpr int64_t kLineCells = 16;
constexpr int64_t kAllCells = 256;
constexpr std::string_view kPrompt = "ds> ";
// While a bracket, a definition or a quote is left open: the next line
// goes on with it.
constexpr std::string_view kMorePrompt = "..> ";

// Whether code typed so far leaves a "[", "(", "{" or quote open that a later
// line could close: one the run would reach and find no partner for. What
// lies inside quoted text or a closed definition counts for nothing, and a
// closer without its opener is an error no line can mend.
bool LeavesOpen(const TCodeBuffer& code) {
    const uint8_t* bytes = code.Bytes();
    for (int64_t p = 0; p < code.Length(); ++p) {
        const uint8_t c = bytes[p];
        if (c != '[' && c != '(' && c != '{' && c != '"') continue;
        const int64_t partner = code.Partner(p);
        if (partner < 0) return true;
        if (c == '{' || c == '"') p = partner;
    }
    return false;
}

constexpr const char* kHelp =
    "Each line of code runs on the session's machine: its stacks, active stack,\n"
    "flags and macros carry over to the next line. After each line both stacks\n"
    "are shown, top first.\n"
    "  \\reset       a fresh machine: empty stacks, no macros, flags cleared\n"
    "  \\stacks      both stacks, up to 256 cells each\n"
    "  \\macros      every macro: its body and where it was defined\n"
    "  \\load FILE   run the code of FILE in the session\n"
    "  \\help        this text\n"
    "  \\q           leave (so does Ctrl-D)\n"
    "While a [, (, { or quote is open, the prompt is ..> and the next line goes on\n"
    "with the code; the lines run as one. Ctrl-C drops what was typed so far.\n"
    "Ctrl-C stops a running line; the state stays as it was at that instruction.\n"
    "A line that begins with \"\\\" is one of these commands: \"\\\" is no command of\n"
    "the language.\n";

// Standard output, through which both the program and the session write,
// so that what the session says starts on a line of its own.
class TOutput {
public:
    TTrackedSink& Sink() { return _tracked; }
    void Say(std::string_view text) {
        _tracked.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    // Adds a line end only when the last byte written, by the program or the session, was not one.
    // Output that already ended its line gets no blank line after it.
    void EndLine() {
        if (!_tracked.AtLineStart()) Say("\n");
    }

private:
    // Declared before _tracked, which keeps a reference to it.
    TFdSink _fd{1};
    TTrackedSink _tracked{_fd};
};

// A program the session ran: a line typed at the prompt or a file. Macros
// point into it, so a stop can be told as a place in it.
struct TPiece {
    std::shared_ptr<const TCodeBuffer> code;
    TSourceText source;
    int64_t line = 0;  // its number among the lines read at the prompt; 0: a file
    std::unique_ptr<TLineIndex> index;  // made for --trace
};

class TRepl {
public:
    // Members are initialized in the order of their declaration, so _memoryLimit is ready before
    // _machine uses it, and _err before _tracer. The options are kept by reference and have to
    // outlive the session.
    TRepl(const TCliOptions& options, const char* argv0)
        : _options(options),
          _argv0(argv0),
          _machine(std::make_unique<TMachine>(TMachineOptions{_memoryLimit})),
          _input(OpenLineInput({.promptFd = 1, .historyFile = HomeFile("duostack_history")})),
          _err(2),
          _tracer(_err) {}

    int Main();

private:
    // One line read at the prompt; false to leave.
    bool Handle(const std::string& line);
    // A backslash command; false to leave.
    bool Command(std::string_view line);
    void Load(const std::string& name);
    // Runs the piece to its end, a stop or Ctrl-C, then shows the state.
    void Run(TPiece piece);
    // Where `position` of `where` stands, and the line it stands on.
    std::string Place(const TCodeView& where, int64_t position, int64_t currentLine,
                      std::string* excerpt) const;
    void ShowMacros();

    const TCliOptions& _options;
    const char* _argv0;
    const size_t _memoryLimit = DefaultMemoryLimit();
    std::unique_ptr<TMachine> _machine;
    std::unique_ptr<TLineInput> _input;
    std::deque<TPiece> _pieces;  // stays put: an index holds its source
    int64_t _lines = 0;
    int64_t _firstLine = 0;  // of the code being run, among the lines read
    TOutput _out;
    TFdSink _err;
    TTraceWriter _tracer;
};

int TRepl::Main() {
    const TInterruptGuard interrupts;
    // A source named on the command line (or -e code) runs first.
    if (_options.sourceGiven || _options.eval) {
        TPiece piece;
        const TOpened opened = ReadProgram(_options, _argv0, _memoryLimit, piece.source);
        if (opened.result != TOpenResult::Ok) {
            WriteErrorLine(piece.source.name + ": " + OpenFailureReason(opened));
            return kExitFailure;
        }
        auto code = std::make_shared<TCodeBuffer>();
        LoadCode(std::string_view(piece.source.raw).substr(piece.source.codeFrom), *code);
        piece.code = std::move(code);
        Run(std::move(piece));
    }
    if (_input->ShowsPrompts()) {
        _out.Say(std::string("duostack ") + kVersion +
                 ": each line runs on one machine, which keeps its stacks and macros.\n"
                 "\\help lists the commands; Ctrl-D leaves.\n");
    }
    std::string pending;  // lines typed so far of code still open
    for (;;) {
        std::string line;
        const TLineRead read = _input->ReadLine(pending.empty() ? kPrompt : kMorePrompt, line, true);
        if (read == TLineRead::Interrupted) {
            pending.clear();
            continue;
        }
        if (read == TLineRead::Ended) {
            if (_input->ShowsPrompts()) _out.Say("\n");
            return 0;
        }
        ++_lines;
        if (pending.empty() && !line.empty() && line[0] == '\\') {
            if (!Command(line)) return 0;
            continue;
        }
        if (!pending.empty()) pending += '\n';
        pending += line;
        {
            TCodeBuffer code;
            LoadCode(pending, code);
            if (LeavesOpen(code)) continue;
        }
        _firstLine = _lines - static_cast<int64_t>(std::count(pending.begin(), pending.end(), '\n'));
        std::string text;
        text.swap(pending);
        try {
            if (!Handle(text)) return 0;
        } catch (const std::bad_alloc&) {
            _out.EndLine();
            TRunResult outOfMemory;
            outOfMemory.stop = TStop::OutOfMemory;
            _out.Say(TextToUtf8(StopMessage(outOfMemory)) + "\n");
            // The prompt goes on: the next line that runs out is reported too.
            HoldBackMemory();
        }
    }
}

bool TRepl::Handle(const std::string& line) {
    if (line.empty()) return true;
    TPiece piece;
    piece.source.name = "line " + std::to_string(_firstLine);
    piece.source.raw = line;
    piece.line = _firstLine;
    auto code = std::make_shared<TCodeBuffer>();
    LoadCode(line, *code);
    piece.code = std::move(code);
    Run(std::move(piece));
    return true;
}

bool TRepl::Command(std::string_view line) {
    const size_t space = line.find_first_of(" \t");
    // For "\load  a b " the first blank is at 5, so the name is the 4 characters from 1, "load".
    // The argument is trimmed at both ends to "a b"; blanks inside stay, so a file name may hold
    // them. A lone "\" gives an empty name and ends as an unknown command.
    const std::string_view name = line.substr(1, space == std::string_view::npos ? line.npos : space - 1);
    std::string_view argument;
    if (space != std::string_view::npos) {
        argument = line.substr(space);
        const size_t start = argument.find_first_not_of(" \t");
        argument = start == std::string_view::npos ? std::string_view() : argument.substr(start);
        while (!argument.empty() && (argument.back() == ' ' || argument.back() == '\t')) {
            argument.remove_suffix(1);
        }
    }
    if (name == "q" || name == "quit") return false;
    if (name == "help" || name == "?") {
        _out.Say(kHelp);
    } else if (name == "reset") {
        _machine = std::make_unique<TMachine>(TMachineOptions{_memoryLimit});
        _out.Say("a fresh machine: empty stacks, no macros\n");
    } else if (name == "stacks") {
        _out.Say(StacksText(*_machine, kAllCells));
    } else if (name == "macros") {
        ShowMacros();
    } else if (name == "load") {
        if (argument.empty()) {
            _out.Say("\\load needs a file name\n");
        } else {
            Load(std::string(argument));
        }
    } else {
        _out.Say("unknown command \\" + std::string(name) + "; \\help lists the commands\n");
    }
    return true;
}

void TRepl::Load(const std::string& name) {
    TPiece piece;
    // Named as given: absolute, or from the working directory.
    const TOpened opened = ReadSourceFile(name, "", piece.source, SourceLimit(_memoryLimit));
    if (opened.result != TOpenResult::Ok) {
        _out.Say("cannot load " + name + ": " + OpenFailureReason(opened) + "\n");
        return;
    }
    piece.source.codeFrom = ScriptLineLength(piece.source.raw);
    auto code = std::make_shared<TCodeBuffer>();
    LoadCode(std::string_view(piece.source.raw).substr(piece.source.codeFrom), *code);
    piece.code = std::move(code);
    Run(std::move(piece));
}

void TRepl::Run(TPiece piece) {
    _pieces.push_back(std::move(piece));
    const TPiece& current = _pieces.back();
    TFeedSource feed;
    TConsole console(feed, _out.Sink(),
                     TConsoleOptions{.expandLineFeeds = false,
                                     .maxLineLength = LineLimit(_memoryLimit)});
    TRunOptions runOptions;
    runOptions.maxSteps = _options.maxSteps;
    runOptions.native = _options.native;
    if (_options.trace) runOptions.tracer = &_tracer;
    TRun run(*_machine, console, current.code, runOptions);
    if (_options.trace) {
        // Places in the piece whose code runs, a macro's body among them:
        // a typed line counts the lines read, a file its own.
        _tracer.SetPlaces([this, &run](const TStepInfo& step, std::string& out) {
            const TCodeView& code = run.Code();
            for (TPiece& piece : _pieces) {
                if (piece.code.get() != code.root) continue;
                if (!piece.index) piece.index = std::make_unique<TLineIndex>(piece.source, *piece.code);
                piece.index->AppendTracePlace(code.offset + step.position, step,
                                              piece.line == 0 ? 0 : piece.line - 1, out);
                return;
            }
            out += '+';  // piece by piece: GCC 12 warns falsely on "+" + string
            out += std::to_string(step.position + 1);
        });
    }

    bool interrupted = false;
    TRunStatus status;
    for (;;) {
        status = run.Resume(kSlice);
        console.Flush();
        if (status == TRunStatus::BudgetSpent) {
            if (TakeInterrupt()) {
                interrupted = true;
                break;
            }
            continue;
        }
        if (status != TRunStatus::WaitingForInput) break;
        // The program's own input, read at a prompt of its own.
        _tracer.Flush();
        if (_input->ShowsPrompts()) _out.EndLine();
        if (!FeedProgramLine(*_input, feed)) {
            interrupted = true;
            break;
        }
        // Ctrl-D left the cursor after the prompt: the message goes below.
        if (feed.Ended() && _input->ShowsPrompts()) _out.Say("\n");
    }
    TakeInterrupt();  // a Ctrl-C that came as the run ended anyway
    _tracer.Flush();
    _tracer.SetPlaces({});  // it knows this run alone
    // The terminal echoed "^C" where the cursor stood.
    if (interrupted && _input->ShowsPrompts()) _out.Say("\n");
    _out.EndLine();
    if (interrupted) {
        std::string excerpt;
        const std::string place = Place(run.Code(), run.Position(), current.line, &excerpt);
        std::string in;
        if (run.Macro() != kMainProgram) {
            in = ", in macro " + CharacterName(static_cast<uint8_t>(run.Macro()));
        }
        _out.Say("interrupted after " + std::to_string(run.Steps()) +
                 (run.Steps() == 1 ? " step" : " steps") + ", before " +
                 CharacterName(run.Code().At(run.Position())) + " at " + place + in + "\n" +
                 excerpt);
    } else if (status == TRunStatus::Stopped) {
        const TRunResult& result = run.Result();
        std::string excerpt;
        const std::string place = Place(result.where, result.position, current.line, &excerpt);
        std::string in;
        if (result.macro != kMainProgram) {
            in = ", in macro " + CharacterName(static_cast<uint8_t>(result.macro));
        }
        _out.Say(TextToUtf8(StopMessage(result)) + " at " + place + in + "\n" + excerpt);
    }
    _out.Say(StacksText(*_machine, kLineCells));
}

std::string TRepl::Place(const TCodeView& where, int64_t position, int64_t currentLine,
                         std::string* excerpt) const {
    const TPiece* piece = nullptr;
    for (const TPiece& p : _pieces) {
        if (p.code.get() == where.root) piece = &p;
    }
    if (piece == nullptr) return "position " + std::to_string(position + 1);
    const int64_t at = where.offset + position;
    // A macro body is underlined where its text stands.
    int64_t from = -1, to = -1;
    if (where.offset != 0 || where.length != piece->code->Length()) {
        from = where.offset;
        to = where.offset + where.length;
    }
    const TSourceText::TLocation location = piece->source.Locate({at})[0];
    std::string place;
    std::string label;
    if (piece->line == 0) {
        place = piece->source.name + ":" + std::to_string(location.line) + ":" +
                std::to_string(location.column);
    } else {
        // Code typed over several lines counts them from its first.
        const int64_t line = piece->line + location.line - 1;
        place = "column " + std::to_string(location.column);
        if (line != currentLine) place += " of line " + std::to_string(line);
        label = std::to_string(line);
    }
    if (excerpt != nullptr) *excerpt = ExcerptText(piece->source, at, from, to, label);
    return place;
}

void TRepl::ShowMacros() {
    const TMacroTable& macros = _machine->Macros();
    bool any = false;
    for (int c = 0; c < 256; ++c) {
        const TCodeView& body = macros.Entry(static_cast<uint8_t>(c));
        if (body.length == 0) continue;
        any = true;
        _out.Say(CharacterName(static_cast<uint8_t>(c)) + ": " + BodyText(body) + "   (" +
                 Place(body, 0, -1, nullptr) + ")\n");
    }
    if (!any) _out.Say("no macros\n");
}

}  // namespace

int ReplMain(const TCliOptions& options, const char* argv0) {
    TRepl repl(options, argv0);
    return repl.Main();
}

}  // namespace duostack
