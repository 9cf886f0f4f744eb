/*
 * Runs a loaded program under a command prompt and tells where it stands after a command moves it.
 * A line goes from Loop to Execute; the stepping commands set a pause or a budget on the run and
 * hand over to Go, which resumes it in slices, feeds it input and has Report say what stopped it.
 * Start builds the machine, feed, console, watcher and run as one set and gives the run the
 * breakpoints and watches again. The debugger's own list of breakpoints is the master copy, and
 * ApplyBreakpoints rewrites the run's places from it. Positions are offsets into the program's
 * bytes, and a negative one stands for code outside them.
 */
#include "debugger/debugger.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/source.h"
#include "engine/trace.h"
#include "host/inspect.h"
#include "host/platform.h"
#include "host/report.h"
#include "host/view.h"

namespace duostack {

namespace {

// Steps between two looks at Ctrl-C.
constexpr uint64_t kSlice = 1u << 20;
// Cells of each stack "stacks" shows; frames "frames" lists.
constexpr int64_t kStackCells = 64;
// With 25 calls, "frames" shows #0, levels 1 to 19 and one line for the 6 outer ones. With exactly
// 20 it shows them all, since a line that hid a single frame would save nothing.
constexpr size_t kFramesShown = 20;
constexpr std::string_view kPrompt = "(ds) ";

// Every command with its names (the full one first, then the short forms
// people type from gdb and pdb), how it is used, and what it does.
struct TCommand {
    // Execute compares names[0] with its branches, so a new first name here needs the same change
    // there; the short forms can change freely.
    std::vector<std::string_view> names;
    std::string_view usage;    // after the name
    std::string_view summary;  // one line, for "help"
    std::string_view detail;   // more, for "help NAME"; may be empty
};

// Built at the first call and kept for the rest of the process, so the pointers FindCommand gives
// out into it stay valid.
const std::vector<TCommand>& Commands() {
    static const std::vector<TCommand> commands = {
        {{"step", "s"}, "", "run one instruction, into a macro", ""},
        {{"next", "n"}, "", "run one instruction, a macro call as a whole", ""},
        {{"finish", "fin"}, "", "run until the running macro returns", ""},
        {{"until", "u"}, "[LINE[:COL]]", "run on past this place, or to a place",
         "Without a place: like next, but a loop's jump back does not stop it; it stops\n"
         "at an instruction after this one in the same code, or when the running macro\n"
         "returns. With a place: runs until it gets there (or to a breakpoint).\n"},
        {{"continue", "c"}, "", "run to a breakpoint, a watched definition or the end", ""},
        {{"run", "r"}, "N", "run N instructions (or to a breakpoint first)",
         "N may end in k, M or G: run 5k.\n"},
        {{"break", "b", "br"}, "[LINE[:COL] | 'c']", "pause before an instruction",
         "break LINE       the first instruction on that line that can run\n"
         "break LINE:COL   the instruction at that place; where nothing runs (quoted\n"
         "                 text, a definition's name or closing brace) the next one on\n"
         "                 the line that can run, said so; none: refused\n"
         "break 'c'        every instruction that is the character c\n"
         "break            list the breakpoints\n"},
        {{"tbreak", "tb"}, "LINE[:COL] | 'c'", "a breakpoint deleted when first hit",
         "Takes what break takes.\n"},
        {{"delete", "d"}, "[N]", "remove breakpoint N, or all of them", ""},
        {{"watch", "w"}, "c", "pause right after a definition of macro c", ""},
        {{"unwatch"}, "c", "stop watching c", ""},
        {{"where"}, "", "show where the run stands", ""},
        {{"list", "l"}, "[LINE]", "source lines around the run, or around LINE",
         "Again (or a blank line) lists the lines after.\n"},
        {{"print", "p"}, "EXPR", "s0, s1 (top first), s0[N], mode, steps or {x}",
         "s0[N] is cell N of stack 0 counted from the top, 0 the top; {x} the body of\n"
         "macro x.\n"},
        {{"stacks"}, "", "both stacks, top first", ""},
        {{"macros"}, "", "every macro with its body's place", ""},
        {{"frames", "bt"}, "", "the macro calls, innermost first", ""},
        {{"info", "i"}, "", "steps, depth, flags, breakpoints and watches", ""},
        {{"restart"}, "", "run again from the start, keeping breakpoints", ""},
        {{"help", "h"}, "[COMMAND]", "the commands, or one of them", ""},
        {{"quit", "q"}, "", "leave (so does Ctrl-D)", ""},
    };
    return commands;
}

// Matches whole names, case included: "s" finds step, but "ste" or "S" finds nothing and gives
// null.
const TCommand* FindCommand(std::string_view name) {
    for (const TCommand& c : Commands()) {
        for (const std::string_view n : c.names) {
            if (n == name) return &c;
        }
    }
    return nullptr;
}

std::string CommandNames(const TCommand& c) {
    std::string names;
    for (const std::string_view n : c.names) {
        if (!names.empty()) names += ", ";
        names += n;
    }
    return names;
}

std::string HelpText() {
    // The commands named here are written by hand and have to agree with the repeatable ones in
    // Execute.
    std::string text = "Commands (a blank line repeats step, next, finish, until, continue, run, list):\n";
    for (const TCommand& c : Commands()) {
        std::string left = "  " + CommandNames(c);
        if (!c.usage.empty()) left += " " + std::string(c.usage);
        // Pads to column 28 but leaves at least one space: "  until, u [LINE[:COL]]" is 23 long
        // and becomes 28, while the 33 of the break entry become 34, so its summary starts further
        // right.
        left.resize(std::max<size_t>(left.size() + 1, 28), ' ');
        text += left + std::string(c.summary) + "\n";
    }
    text +=
        "\"help COMMAND\" says more of one. Ctrl-C pauses a running program. When the\n"
        "program reads a line, it is read here, after a \"? \" prompt on a terminal.\n";
    return text;
}

std::string Steps(uint64_t count) {
    return std::to_string(count) + (count == 1 ? " step" : " steps");
}

// Strips spaces and tabs only. The result is a view into the same text, empty when there is
// nothing but blanks.
std::string_view Trim(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// A character given as c or 'c'; -1 when the text is neither.
int CharacterArgument(std::string_view text) {
    // The cast to an unsigned byte keeps characters above 127 from turning negative, which leaves
    // -1 free to mean failure.
    if (text.size() == 1) return static_cast<uint8_t>(text[0]);
    if (text.size() == 3 && text.front() == '\'' && text.back() == '\'') {
        return static_cast<uint8_t>(text[1]);
    }
    return -1;
}

// Takes plain decimal digits, with no sign or blanks. On failure value may hold a part of the
// number: "12x" leaves 12 there and returns false, so callers must look at the result first.
bool ParseNumber(std::string_view text, int64_t& value) {
    // Fifteen digits stay below 10^15, far inside int64_t, so the sum below cannot overflow.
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
    // A step that runs makes the earlier skips old news, so what is left when the run pauses are
    // the skips after its last step.
    void OnStep(const TStepInfo&) override { skips.clear(); }
    void OnSkip(const TStepInfo& step) override {
        // Needs run to be set, which Start does before anything is resumed. The position may be
        // negative for code outside the program; Place then shows "?".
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
    // Only the source from codeFrom on becomes code, so program positions and offsets in the raw
    // source can differ; _index and the source's own lookups translate between them.
    LoadCode(std::string_view(_source.raw).substr(_source.codeFrom), *program);
    _program = std::move(program);
    _index = std::make_unique<TLineIndex>(_source, *_program);
    // Comes last because Start hands _program to the new run and sets breakpoints in its bytes.
    Start();
}

// Defined here rather than in the header because destroying the watcher needs the full TWatcher,
// which only this file has.
TDebugger::~TDebugger() = default;

// Also serves "restart". The breakpoint list, the watched characters and the next breakpoint
// number belong to the debugger and are not reset, so numbers go on counting after a restart.
void TDebugger::Start() {
    // The old run refers to the old machine and console, and the console to the old feed, so the
    // users go before what they use is replaced.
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
    // The run takes its tracer when it is built, so the watcher has to exist first and learns of
    // the run only now.
    _watcher->run = _run.get();
    ApplyBreakpoints();
    for (int c = 0; c < 256; ++c) {
        if (_watched[c]) _run->BreakOnDefine(static_cast<uint8_t>(c), true);
    }
}

// When the program's output stopped in the middle of a line, a line feed goes out first so the
// message does not run on from it. Marking the line start keeps the next message from adding
// another. Say("") therefore does nothing but end such a line.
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
        // An interrupted read drops the line typed so far and prompts again; the session ends only
        // at the end of input or when Execute returns false.
        if (read == TLineRead::Interrupted) continue;
        if (read == TLineRead::Ended) {
            // The cursor still stands after the prompt, so the shell's own prompt would otherwise
            // follow on the same line.
            if (_input.ShowsPrompts()) Say("\n");
            return;
        }
        if (!Execute(line)) return;
    }
}

// Returns false for "quit" alone; a wrong command or argument is answered with a message and the
// session goes on.
bool TDebugger::Execute(std::string_view command) {
    command = Trim(command);
    bool repeated = false;
    if (command.empty()) {
        if (_lastCommand.empty()) return true;
        command = _lastCommand;
        repeated = true;
    }
    const size_t space = command.find_first_of(" \t");
    // "b 3:4" splits into "b" and "3:4". Without a blank, space is npos and substr takes the whole
    // command.
    const std::string typed(command.substr(0, space));
    const std::string_view argument =
        space == std::string_view::npos ? std::string_view() : Trim(command.substr(space));
    const TCommand* found = FindCommand(typed);
    if (found == nullptr) {
        // Forgotten so that a blank line after a mistyped command does nothing, instead of
        // repeating something from before it.
        _lastCommand.clear();
        Say("unknown command \"" + typed + "\"; \"help\" lists the commands\n");
        return true;
    }
    // From here on the full name stands for each short form, so "n" and "next" take the same
    // branch.
    const std::string_view name = found->names[0];
    // Other commands clear the memory: after "step" and then "print s0", a blank line does
    // nothing. "until" with a place is left out, while plain "until" can be pressed on through a
    // loop.
    const bool repeatable = name == "step" || name == "next" || name == "finish" ||
                            name == "continue" || name == "run" || name == "list" ||
                            (name == "until" && argument.empty());
    // A list repeated goes on after the lines it showed.
    _lastCommand = !repeatable ? std::string() : name == "list" ? std::string("list") : std::string(command);

    if (name == "quit") return false;
    if (name == "help") {
        Help(argument);
    } else if (name == "step") {
        Go(1);
    } else if (name == "next") {
        // Asks for a pause at the present depth, so a macro the instruction calls runs deeper and
        // does not stop it. A finished run gets no pause, but still goes to Go, which says that it
        // has ended.
        if (!Finished()) _run->PauseAtDepth(_run->Depth());
        Go(kNoBudget);
    } else if (name == "finish") {
        // At depth 0 there is no outer depth to pause at, and taking 1 from it would not give one.
        // A finished run skips this answer, since Go has the better one.
        if (!Finished() && _run->Depth() == 0) {
            Say("not in a macro: \"finish\" runs until a macro returns\n");
        } else {
            if (!Finished()) _run->PauseAtDepth(_run->Depth() - 1);
            Go(kNoBudget);
        }
    } else if (name == "until") {
        Until(argument);
    } else if (name == "continue") {
        Go(kNoBudget);
    } else if (name == "run") {
        uint64_t count = 0;
        if (!ParseStepCount(argument, count)) {
            Say("run takes a number of steps: run 100, run 5k\n");
        } else {
            Go(count);
        }
    } else if (name == "break" || name == "tbreak") {
        Break(argument, name == "tbreak");
    } else if (name == "delete") {
        Delete(argument);
    } else if (name == "watch" || name == "unwatch") {
        Watch(argument, name == "watch");
    } else if (name == "where") {
        if (Finished()) {
            Report(_run->Status(), false);
        } else {
            ShowWhere();
        }
    } else if (name == "list") {
        // Goes on from the last listing when repeated by a blank line, or when "list" is typed
        // again with no step taken in between. After a step the counts differ and the listing is
        // centred on the run again.
        List(argument, repeated || (argument.empty() && _listNext > 0 && _listAt == _run->Steps()));
    } else if (name == "print") {
        if (argument.empty()) {
            Say("print takes " + std::string(kInspectForms) + ": print s0\n");
        } else {
            const TInspected value = Inspect(*_run, argument, kStackCells);
            Say(value.text + "\n");
        }
    } else if (name == "stacks") {
        Say(StacksText(*_machine, kStackCells));
    } else if (name == "macros") {
        ShowMacros();
    } else if (name == "frames") {
        ShowFrames();
    } else if (name == "info") {
        ShowInfo();
    } else if (name == "restart") {
        Start();
        Say("restarted\n");
        if (!Finished() && _program->Length() > 0) ShowWhere();
    }
    return true;
}

// Takes short forms too: "help n" shows the entry of next with all its names.
void TDebugger::Help(std::string_view argument) {
    if (argument.empty()) return Say(HelpText());
    const TCommand* c = FindCommand(argument);
    if (c == nullptr) {
        Say("no command \"" + std::string(argument) + "\"; \"help\" lists the commands\n");
        return;
    }
    std::string text = CommandNames(*c);
    if (!c->usage.empty()) text += " " + std::string(c->usage);
    Say(text + ": " + std::string(c->summary) + "\n" + std::string(c->detail));
}

// Shows up to ten lines: around the line in the argument, after the last listing when more is set,
// or else around the run. A refused argument leaves _listNext and _listAt as they were.
void TDebugger::List(std::string_view argument, bool more) {
    constexpr int64_t kLines = 10;
    // A line feed at the end ends the last line; no empty one follows it.
    const int64_t lines = _index->Lines() - (!_source.raw.empty() && _source.raw.back() == '\n' ? 1 : 0);
    const int64_t here = _run->ProgramPosition();
    // Lines count from 1, so 0 matches none and no line gets the ">" mark when the run is over or
    // in code outside the program.
    const int64_t current = Finished() || here < 0 ? 0 : _source.Locate({here})[0].line;
    int64_t first = 0;
    if (!argument.empty()) {
        int64_t line = 0;
        if (!ParseNumber(argument, line) || line < 1) {
            Say("list takes a line number: list 12\n");
            return;
        }
        if (line > lines) {
            Say("line " + std::to_string(line) + " is past the end: the source has " +
                std::to_string(lines) + (lines == 1 ? " line\n" : " lines\n"));
            return;
        }
        // "list 12" starts at 7 and ends at 16.
        first = line - kLines / 2;
    } else if (more) {
        first = _listNext;
    } else {
        first = (current > 0 ? current : 1) - kLines / 2 + 1;
    }
    first = std::max<int64_t>(first, 1);
    // Reached by going on after the last line. _listNext is not moved, so a further blank line
    // gets the same answer.
    if (first > lines) {
        Say("no more lines: the source has " + std::to_string(lines) + (lines == 1 ? " line\n" : " lines\n"));
        return;
    }
    const int64_t last = std::min(lines, first + kLines - 1);
    // The last line has the longest number, so the padding below is never negative: in a listing
    // of 8 to 17 the 8 gets one space.
    const int width = static_cast<int>(std::to_string(last).size());
    std::string text;
    for (int64_t line = first; line <= last; ++line) {
        const TSourceText::TLine at = _source.Line(line);
        std::string number = std::to_string(line);
        number.insert(0, static_cast<size_t>(width) - number.size(), ' ');
        std::string bytes = _source.raw.substr(at.begin, at.end - at.begin);
        if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
        text += (line == current ? "> " : "  ") + number + " | " + bytes + "\n";
    }
    Say(text);
    _listNext = last + 1;
    // The step count at this listing is how Execute knows whether the run has moved since.
    _listAt = _run->Steps();
}

void TDebugger::Until(std::string_view argument) {
    if (Finished()) return Go(kNoBudget);  // says that it has ended
    if (!argument.empty()) {
        const int64_t position = PlaceArgument(argument, "until");
        if (position < 0) return;
        // A breakpoint of the run's own, not the user's: it goes when done.
        _run->SetBreakpoint(position, true);
        // Set before Go, because the report comes from inside it: Report uses this to stay quiet
        // about a breakpoint the user did not set. It is cleared only after Go returns.
        _untilPosition = position;
        Go(kNoBudget);
        _untilPosition = -1;
        // Rebuilds the run's places from the user's list. This removes the place set above however
        // the run came to stop, and keeps a user's breakpoint that stands on the same place.
        ApplyBreakpoints();
        return;
    }
    // These are where the command began. At each pause the function below compares them with the
    // present: begun at 10 in a loop, a pause at 4 after the jump back goes on, and one at 11 ends
    // it. Leaving for an outer depth or another macro ends it too.
    const uint64_t depth = _run->Depth();
    const TMacroId macro = _run->Macro();
    const int64_t from = _run->ProgramPosition();
    _run->PauseAtDepth(depth);
    Go(kNoBudget, [this, depth, macro, from] {
        return _run->Depth() < depth || _run->Macro() != macro || _run->ProgramPosition() > from;
    });
}

// These two states are final until a restart. A run at a breakpoint, out of budget or waiting for
// input can still be resumed.
bool TDebugger::Finished() const {
    return _run->Status() == TRunStatus::Ended || _run->Status() == TRunStatus::Stopped;
}

// Runs up to budget steps, or without a limit for kNoBudget, and reports once at the end. The
// caller sets any depth pause beforehand. far, when given, decides whether a depth pause is the
// end of the command; without it the first such pause is.
void TDebugger::Go(uint64_t budget, const std::function<bool()>& far) {
    if (Finished()) {
        Say(_run->Status() == TRunStatus::Ended
                ? "the program has ended; \"restart\" runs it again\n"
                : "the program has stopped; \"restart\" runs it again\n");
        return;
    }
    const uint64_t start = _run->Steps();
    // Compares before adding, because start + budget could wrap to a small number: kNoBudget asked
    // for after 5 steps stays kNoBudget.
    const uint64_t target = budget > kNoBudget - start ? kNoBudget : start + budget;
    bool interrupted = false;
    TRunStatus status;
    for (;;) {
        const uint64_t left = target - _run->Steps();
        // Small slices keep Ctrl-C answered during a long run. A budget of 3,000,000 is given out
        // as 1,048,576 twice and then 902,848.
        status = _run->Resume(std::min(left, kSlice));
        // Brings out the program's output before any message or prompt, so the two appear in the
        // order they happened.
        _console->Flush();
        // A breakpoint where the run already stood: the command goes past it.
        if (status == TRunStatus::Breakpoint && _run->BreakReason() == TBreak::Position &&
            _run->Steps() == start) {
            // No step has been taken, so the target stands and the command still has its whole
            // budget.
            continue;
        }
        // A step's pause short of where the command goes: on again.
        if (status == TRunStatus::Breakpoint && _run->BreakReason() == TBreak::Depth && far &&
            !far()) {
            // The pause is asked for anew before going on. far() returned false, so the run is
            // still in the macro and no less deep than where the command began.
            _run->PauseAtDepth(_run->Depth());
            continue;
        }
        if (status == TRunStatus::BudgetSpent) {
            // A spent budget may be only a slice; the command is done once the target itself is
            // reached.
            if (_run->Steps() >= target) break;
            if (TakeInterrupt()) {
                interrupted = true;
                break;
            }
            continue;
        }
        if (status != TRunStatus::WaitingForInput) break;
        // Writes no text, but moves to a new line if the program's output left one open, so the
        // input prompt starts on its own.
        if (_input.ShowsPrompts() && !_programOut.AtLineStart()) Say("");
        if (!FeedProgramLine(_input, *_feed)) {
            // No line was given to the program, and the command ends as interrupted. The run is
            // not finished, so a later command can take it up again.
            interrupted = true;
            break;
        }
        // Ctrl-D left the cursor after the prompt: what follows goes below.
        if (_feed->Ended() && _input.ShowsPrompts()) _messages.Write(reinterpret_cast<const uint8_t*>("\n"), 1);
    }
    // The result is dropped on purpose: a Ctrl-C that came as the run stopped by itself must not
    // cut short the next command.
    if (!interrupted) TakeInterrupt();
    // A step over or out that something else cut short is dropped.
    _run->PauseAtDepth(kNoBudget);
    Report(status, interrupted);
}

// Tells of skips first, then of an interrupt, then of the reason for the stop. A run that is over
// returns early; the other cases fall through to ShowWhere at the end.
void TDebugger::Report(TRunStatus status, bool interrupted) {
    for (const TWatcher::TSkip& skip : _watcher->skips) {
        Say("skipped " + CharacterName(skip.character) + " at " + Place(skip.position) + "\n");
    }
    // Cleared once told, so a later "where" on a finished run does not repeat them.
    _watcher->skips.clear();
    if (interrupted) Say("interrupted\n");
    switch (status) {
        case TRunStatus::Ended:
            Say("the program ended after " + Steps(_run->Steps()) + "\n");
            return;
        case TRunStatus::Stopped: {
            const TRunResult& result = _run->Result();
            std::string text = TextToUtf8(StopMessage(result));
            // The failing code is not part of the program's text, so there is no place or excerpt
            // to show and only the step is given.
            if (result.where.root != _program.get()) {
                Say(text + " in step " + std::to_string(result.steps) + "\n");
                return;
            }
            // result.position counts from the start of the code it lies in: in a body that begins
            // at 40, position 3 is 43 in the program.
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
                    bool temporary = false;
                    // Several breakpoints can match one place, by position and by character, and
                    // all their numbers are told, as in "1, 3". erase returns the next element, so
                    // the temporary ones skip the increment.
                    for (auto b = _breakpoints.begin(); b != _breakpoints.end();) {
                        const bool hit = here >= 0 && (b->onCharacter
                                                           ? _program->Bytes()[here] == b->character
                                                           : b->position == here);
                        if (hit) {
                            numbers += (numbers.empty() ? "" : ", ") + std::to_string(b->number);
                            if (b->temporary) {
                                temporary = true;
                                b = _breakpoints.erase(b);
                                continue;
                            }
                        }
                        ++b;
                    }
                    if (!numbers.empty()) {
                        Say("stopped at breakpoint " + numbers +
                            (temporary ? " (temporary: now deleted)\n" : "\n"));
                    } else if (here != _untilPosition) {
                        // A place that is neither in the list nor the target of "until" still gets
                        // a line; reaching that target is left to ShowWhere alone.
                        Say("stopped at a breakpoint\n");
                    }
                    // Built anew from the list instead of clearing this one place, since another
                    // breakpoint may still need it.
                    if (temporary) ApplyBreakpoints();
                    break;
                }
                case TBreak::Define: {
                    const uint8_t name = static_cast<uint8_t>(_run->LastDefinition().name);
                    // Read after the definition took effect, so this is the new body; one of
                    // length 0 means the name has been undefined.
                    const TCodeView& body = _machine->Macros().Entry(name);
                    std::string text = "macro " + CharacterName(name) + " defined";
                    if (body.length == 0) {
                        text += " as nothing: it is no macro now";
                    } else if (body.root == _program.get()) {
                        // The end shown is the body's last character, hence the minus 1: a body at
                        // offset 10 of length 4 covers 10 to 13.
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

// Gives a half-open range, the end being one past the last character. {-1, -1} means no range: the
// main program, or a body that is not a stretch of the program's text.
std::pair<int64_t, int64_t> TDebugger::Body(TMacroId macro) const {
    if (macro == kMainProgram) return {-1, -1};
    const TCodeView& body = _machine->Macros().Entry(static_cast<uint8_t>(macro));
    if (body.root != _program.get()) return {-1, -1};
    return {body.offset, body.offset + body.length};
}

void TDebugger::ShowWhere() {
    const int64_t at = _run->ProgramPosition();
    // Must come before the byte is read, since a negative position is no index into the program.
    if (at < 0) {
        Say("after " + Steps(_run->Steps()) + ", in code outside the program\n");
        return;
    }
    const uint8_t c = _program->Bytes()[at];
    // The raw flag goes into the lookup, so the name shown is for the character as the run will
    // take it now, which can differ from its usual one.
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
        // The newest call is last in frames, so levels count back from the end: at depth 3, level
        // 1 is frames[2] and level 3 is frames[0].
        const TFrame& frame = frames[depth - level];
        // For the main program a view of the whole text with offset 0 is made up, so the sum below
        // works for both kinds of frame.
        const TCodeView code = frame.macro == kMainProgram
                                   ? TCodeView{_program.get(), 0, _program->Length()}
                                   : _machine->Macros().Entry(static_cast<uint8_t>(frame.macro));
        // A frame's position is relative to its own code and needs the offset added. Code outside
        // the program gets -1, which Place shows as "?".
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
        // A slot with an empty body is no macro; Report reads an empty definition in the same way.
        if (body.length == 0) continue;
        any = true;
        std::string place;
        // A body from elsewhere is still printed, only without a place.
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

// A breakpoint on a character keeps position -1, so onCharacter has to be checked before position
// is used as an index.
std::string TDebugger::BreakpointText(const TBreakpoint& b) const {
    return std::string(b.temporary ? "temporary breakpoint " : "breakpoint ") + std::to_string(b.number) +
           (b.onCharacter ? " on " + CharacterName(b.character)
                          : " at " + Place(b.position) + " " +
                                CharacterName(_program->Bytes()[b.position]));
}

// Turns "3" or "2:5" into a program position, or says what is wrong and returns -1, so callers
// just return. command is used only for the wording. Column 0 stands for no column given, which is
// why a typed "3:0" is refused.
int64_t TDebugger::PlaceArgument(std::string_view argument, std::string_view command) {
    const size_t colon = argument.find(':');
    int64_t line = 0, column = 0;
    const bool parsed = colon == std::string_view::npos
                            ? ParseNumber(argument, line)
                            : ParseNumber(argument.substr(0, colon), line) &&
                                  ParseNumber(argument.substr(colon + 1), column) && column > 0;
    if (!parsed || line < 1) {
        Say(std::string(command) + " takes LINE or LINE:COLUMN" +
            (command == "until" ? "" : ", or a character in quotes") + ": " + std::string(command) +
            " 3, " + std::string(command) + " 2:5" + (command == "until" ? "" : ", " + std::string(command) + " ':'") +
            "\n");
        return -1;
    }
    const std::string place = std::string(argument);
    const int64_t position = _index->BreakpointAt(line, column);
    if (position < 0) {
        Say(column == 0 ? "nothing can run on line " + std::to_string(line) + "\n"
                        : "nothing can run at " + place + " or after it on line " +
                              std::to_string(line) + "\n");
        return -1;
    }
    // BreakpointAt may settle on a later instruction of the line than the one asked for. The user
    // is told of the move, and a negative PositionAt tells an empty place from one that holds text
    // that does not run.
    if (column != 0 && position != _index->PositionAt(line, column)) {
        Say("nothing runs at " + place + " (" +
            (_index->PositionAt(line, column) < 0 ? "no instruction" : "quoted text or a definition's name or end") +
            "): moved to " + Place(position) + "\n");
    }
    return position;
}

void TDebugger::Break(std::string_view argument, bool temporary) {
    if (argument.empty()) {
        if (temporary) {
            Say("tbreak takes LINE or LINE:COLUMN, or a character in quotes: tbreak 3, tbreak 2:5, tbreak ':'\n");
            return;
        }
        if (_breakpoints.empty()) Say("no breakpoints\n");
        for (const TBreakpoint& b : _breakpoints) Say(BreakpointText(b) + "\n");
        return;
    }
    // The number is only borrowed here; the counter moves on after the place is accepted, so a
    // refused command leaves no gap in the numbers.
    TBreakpoint b{_nextBreakpoint, false, temporary, -1, 0};
    const int character = CharacterArgument(argument);
    if (argument.size() == 3 && character >= 0) {
        b.onCharacter = true;
        b.character = static_cast<uint8_t>(character);
    } else {
        b.position = PlaceArgument(argument, temporary ? "tbreak" : "break");
        if (b.position < 0) return;
    }
    ++_nextBreakpoint;
    _breakpoints.push_back(b);
    ApplyBreakpoints();
    Say(BreakpointText(b) + "\n");
}

void TDebugger::Delete(std::string_view argument) {
    if (argument.empty()) {
        // Removes the breakpoints only; watched macros stay.
        _breakpoints.clear();
        ApplyBreakpoints();
        Say("no breakpoints\n");
        return;
    }
    int64_t number = 0;
    // Text that is not a number matches no breakpoint, so it ends in the same answer as an unknown
    // number.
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
    // Kept here for Start to pass on after a restart, and given to the present run at once below.
    _watched[c] = on;
    _run->BreakOnDefine(static_cast<uint8_t>(c), on);
    Say(std::string(on ? "watching " : "not watching ") + CharacterName(static_cast<uint8_t>(c)) +
        "\n");
}

// Has to be called after each change to the list, since the run knows only places, not which
// breakpoints put them there. Two breakpoints can share a place, so clearing and setting all of
// them is what keeps one alive when the other goes.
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

// Returns a failure only when the program cannot be read; once the session has begun the result is
// 0, even if the debugged program stopped with an error.
int DebuggerMain(const TCliOptions& options, const char* argv0) {
    const size_t memoryLimit = DefaultMemoryLimit();
    TSourceText source;
    const TOpened opened = ReadProgram(options, argv0, memoryLimit, source);
    if (opened.result != TOpenResult::Ok) {
        WriteErrorLine(source.name + ": " + OpenFailureReason(opened));
        return kExitFailure;
    }
    // The program's output goes to descriptor 1, and the debugger's messages and prompts to 2, so
    // either can be redirected without the other.
    TFdSink out(1);
    TFdSink err(2);
    TTrackedSink programOut(out);
    const std::unique_ptr<TLineInput> input = OpenLineInput({.promptFd = 2, .historyFile = ""});
    TDebuggerOptions debuggerOptions;
    debuggerOptions.maxSteps = options.maxSteps;
    debuggerOptions.memoryLimit = memoryLimit;
    debuggerOptions.maxLineLength = LineLimit(memoryLimit);
    // The extra line feed makes sense only when both streams share a screen; with one redirected
    // it would put stray empty lines among the messages.
    debuggerOptions.separateLines = IsTerminal(1) && IsTerminal(2);
    // Declared after the input and the sinks, so it is destroyed before them.
    TDebugger debugger(std::move(source), *input, programOut, err, debuggerOptions);
    debugger.Loop();
    return 0;
}

}  // namespace duostack
