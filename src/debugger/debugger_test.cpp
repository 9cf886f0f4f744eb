// The debugger against the step-at-a-time loop: every pause it shows (the
// place, the steps, the depth, the frames) is the reference loop's state
// before the same step, and next, finish, continue and run N stop where the
// reference says they must.
#include "debugger/debugger.h"

#include <gtest/gtest.h>

#include <deque>

#include "engine/source.h"

namespace duostack {
namespace {

// Hands out prepared lines instead of reading a terminal. The queue can hold debugger commands, as
// in the test that calls Loop, or the program's own input lines, as in TSession, where commands go
// straight to Execute.
class TScriptedInput final : public TLineInput {
public:
    // An empty queue answers Ended, which is what brings Loop back in a test whose script has no
    // "quit". Lines are used up as they are handed out, so running a program again needs the queue
    // filled again.
    TLineRead ReadLine(std::string_view, std::string& line, bool) override {
        if (lines.empty()) return TLineRead::Ended;
        line = lines.front();
        lines.pop_front();
        return TLineRead::Line;
    }
    bool ShowsPrompts() const override { return false; }
    std::deque<std::string> lines;
};

// The reference's state before each step: where the instruction stands in
// the program, the depth, and each frame's place and invoker, innermost
// first.
struct TState {
    // Counted from the start of the whole program, also when the instruction is in a macro body.
    int64_t position;
    uint64_t depth;
    // First the frame's place as a program position, then the character that invoked the macro.
    std::vector<std::pair<int64_t, uint8_t>> frames;
    uint8_t character;
};

// Builds the reference trace: hooked into a run as its tracer, it takes one snapshot per step, so
// the index of a snapshot is the number of steps already done.
class TRecorder final : public TTracer {
public:
    void OnStep(const TStepInfo& step) override {
        TState state{run->ProgramPosition(), step.depth, {}, step.character};
        const std::span<const TFrame> frames = run->Frames();
        // The innermost frame is last in Frames(), so the walk goes backwards. The index is tested
        // before it is decremented, which keeps the unsigned counter from wrapping in the body and
        // makes an empty list do nothing.
        for (size_t i = frames.size(); i-- > 0;) {
            const TFrame& f = frames[i];
            // A frame's position counts from the start of its own code, so the code's offset is
            // added to get a program position. A body at offset 2 with the frame at 1 gives 3; the
            // main program has offset 0.
            const TCodeView code =
                f.macro == kMainProgram
                    ? TCodeView{&run->Program(), 0, run->Program().Length()}
                    : step.machine.Macros().Entry(static_cast<uint8_t>(f.macro));
            state.frames.push_back({code.offset + f.position, f.invoker});
        }
        states.push_back(state);
    }
    // Set by hand once the run is built, since the run's options must already name this tracer. It
    // has to be set before Resume, as OnStep goes through it.
    const TRun* run = nullptr;
    std::vector<TState> states;  // [k]: before step k + 1
};

// states[k] is the state once k steps are done, so the valid indexes are 0 to steps - 1. The end
// of the program has no state, and the tests write it as the index `steps`.
struct TReference {
    std::vector<TState> states;
    uint64_t steps;
};

// Runs `code` from start to end on a machine of its own and returns the state before each step
// with the total number of steps.
TReference RunReference(const std::string& code) {
    TMachine machine;
    // Must hold the same lines as TSession::Refill, or a program that reads input would take a
    // different course in the two runs.
    TStringSource in("5\n6\n");
    TStringSink out;
    TConsole console(in, out);
    TRecorder recorder;
    TRunOptions options;
    // Keeps compiled code out, so the reference comes from the plain loop that the debugger's
    // pauses are compared with.
    options.compiled = false;
    options.tracer = &recorder;
    auto program = std::make_shared<TCodeBuffer>();
    LoadCode(code, *program);
    TRun run(machine, console, program, options);
    recorder.run = &run;
    run.Resume();
    return {recorder.states, run.Steps()};
}

// What a pause says of itself, read back from the debugger's lines.
struct TShown {
    bool ended = false;
    int64_t position = -1;
    uint64_t steps = 0;
    uint64_t depth = 0;
};

// One debugger on one program, driven command by command. Do turns the answer into numbers to
// compare with a TState; Said gives the raw text for tests of the wording.
class TSession {
public:
    explicit TSession(const std::string& code) {
        TSourceText source;
        source.name = "prog";
        source.raw = code;
        _source = source;
        _debugger = std::make_unique<TDebugger>(source, _input, _programOut, _messages,
                                                TDebuggerOptions{});
        Refill();
    }
    // The program's input lines, for a run from the start.
    void Refill() { _input.lines = {"5", "6"}; }
    // Runs a command and reads back the pause it reports.
    TShown Do(const std::string& command) {
        // Only this command's answer may be left to parse: a pause from an earlier command would
        // otherwise be taken for a new one.
        _messages.Clear();
        _debugger->Execute(command);
        return Parse(_messages.Bytes());
    }
    std::string Said(const std::string& command) {
        _messages.Clear();
        _debugger->Execute(command);
        return _messages.Bytes();
    }
    int64_t PositionAt(int64_t line, int64_t column) const {
        return _source.PositionAt({line, column});
    }

private:
    TShown Parse(const std::string& text) const {
        TShown shown;
        const std::string ended = "the program ended after ";
        const size_t end = text.find(ended);
        if (end != std::string::npos) {
            shown.ended = true;
            // stoull stops at the first character that is no digit, so the " steps" behind the
            // number does no harm.
            shown.steps = std::stoull(text.substr(end + ended.size()));
            return shown;
        }
        // The line "at LINE:COLUMN 'c' (op), after N steps[, depth D in macro 'm']".
        size_t at = text.rfind("\nat ");
        // The line may also open the text, with no line feed before it; otherwise the match is
        // moved past its line feed.
        at = at != std::string::npos ? at + 1 : text.starts_with("at ") ? 0 : std::string::npos;
        if (at == std::string::npos) {
            ADD_FAILURE() << "no pause in: " << text;
            return shown;
        }
        const std::string line = text.substr(at, text.find('\n', at) - at);
        // The first colon is the one between line and column. The quoted character can be a colon
        // too, but it comes later.
        const size_t colon = line.find(':');
        shown.position = PositionAt(std::stoll(line.substr(3)), std::stoll(line.substr(colon + 1)));
        const size_t after = line.find(", after ");
        const size_t depth = line.find(", depth ");
        EXPECT_NE(after, std::string::npos) << line;
        // Both ", after " and ", depth " are 8 characters long, hence the 8 here and below.
        if (after != std::string::npos) shown.steps = std::stoull(line.substr(after + 8));
        // The depth part is optional; without it the depth stays 0, the main program's.
        if (depth != std::string::npos) shown.depth = std::stoull(line.substr(depth + 8));
        return shown;
    }

    TSourceText _source;
    TScriptedInput _input;
    TStringSink _out;
    TTrackedSink _programOut{_out};
    TStringSink _messages;
    // Declared last so that it is destroyed first, while the input and the sinks it was given are
    // still there.
    std::unique_ptr<TDebugger> _debugger;
};

// Programs with nested and redefined macros, skips at the end of a body,
// the raw flag, loops, a removal and input.
const char* const kPrograms[] = {
    "{ai:}\n{baa}&b:",
    "{a&?}a:i:",
    "&iii[{cd}c:]",
    "{aq{ai}a}&iia:",
    "{xi}&_x x{x}x:",
    "{a&b}{b&c}{c&:?}a:",
    "&i!:[{c'i:}c&]",
    "{a!x}&ia\nia:",
};

TEST(DebuggerTest, EveryStepPausesWhereTheReferenceLoopStands) {
    for (const char* program : kPrograms) {
        SCOPED_TRACE(program);
        const std::string code(program);
        const TReference ref = RunReference(code);
        TSession session(code);
        for (uint64_t k = 1; k <= ref.steps; ++k) {
            const TShown shown = session.Do("step");
            SCOPED_TRACE("after step " + std::to_string(k));
            // The last step leaves no state to compare with: states[k] would be past the end, so
            // the loop must leave here.
            if (k == ref.steps) {
                EXPECT_TRUE(shown.ended);
                EXPECT_EQ(shown.steps, ref.steps);
                break;
            }
            ASSERT_FALSE(shown.ended);
            EXPECT_EQ(shown.steps, k);
            EXPECT_EQ(shown.position, ref.states[k].position);
            EXPECT_EQ(shown.depth, ref.states[k].depth);
            // The frames, innermost first: the running instruction, then
            // each caller's invoking character and its place.
            const std::string frames = session.Said("frames");
            std::string want;
            const auto place = [&](int64_t p) {
                // Turns a program position into the "LINE:COLUMN" the debugger prints, with the
                // code starting at 0 because these programs have no "#!" line.
                const auto at = TSourceText{"", code, 0}.Locate({p})[0];
                return std::to_string(at.line) + ":" + std::to_string(at.column);
            };
            want += "#0 " + place(ref.states[k].position) + " '" +
                    static_cast<char>(ref.states[k].character) + "'";
            EXPECT_EQ(frames.substr(0, want.size()), want);
            for (size_t f = 0; f < ref.states[k].frames.size(); ++f) {
                const auto& [position, invoker] = ref.states[k].frames[f];
                std::string line = "#";  // appended: see RunProcess on GCC 12's -Wrestrict
                line.append(std::to_string(f + 1)).append(" ").append(place(position));
                line.append(" '").append(1, static_cast<char>(invoker)).append("'");
                // The line feed before and the blank after pin the match to the start of a line
                // and to the whole quoted character.
                EXPECT_NE(frames.find("\n" + line + " "), std::string::npos)
                    << line << " in\n"
                    << frames;
            }
        }
    }
}

TEST(DebuggerTest, NextFinishContinueAndRunStopWhereTheReferenceSays) {
    for (const char* program : kPrograms) {
        SCOPED_TRACE(program);
        const std::string code(program);
        const TReference ref = RunReference(code);
        const uint64_t n = ref.steps;
        // The first state after `from` that `stops` accepts; n for the end.
        auto first = [&](uint64_t from, auto stops) {
            for (uint64_t j = from + 1; j < n; ++j) {
                if (stops(ref.states[j])) return j;
            }
            return n;
        };
        auto expect = [&](const TShown& shown, uint64_t j) {
            if (j == n) {
                EXPECT_TRUE(shown.ended);
                return;
            }
            EXPECT_FALSE(shown.ended);
            EXPECT_EQ(shown.steps, j);
            EXPECT_EQ(shown.position, ref.states[j].position);
        };
        TSession session(code);
        for (uint64_t k = 0; k < n; ++k) {
            SCOPED_TRACE("from the state after " + std::to_string(k) + " steps");
            const uint64_t depth = ref.states[k].depth;
            // Brings the session to the state after k steps. The input is filled again because the
            // run before may have read from it.
            auto from = [&] {
                session.Do("restart");
                session.Refill();
                if (k > 0) session.Do("run " + std::to_string(k));
            };
            from();
            // A call made by the current instruction runs deeper and is passed over, while
            // returning to the caller is shallower and does stop.
            expect(session.Do("next"), first(k, [&](const TState& s) { return s.depth <= depth; }));
            // At depth 0 there is no macro to finish, and no state could be shallower.
            if (depth > 0) {
                from();
                expect(session.Do("finish"),
                       first(k, [&](const TState& s) { return s.depth < depth; }));
            }
            // A breakpoint on the character about to run pauses at its next
            // run, not here.
            from();
            const uint8_t c = ref.states[k].character;
            // Set after the run to k, which it could otherwise cut short. In "&iii[{cd}c:]" from k
            // = 1, on the first "i", the expected pause is state 2, the second "i".
            session.Said(std::string("break '") + static_cast<char>(c) + "'");
            expect(session.Do("continue"),
                   first(k, [&](const TState& s) { return s.character == c; }));
            // Breakpoints outlast "restart", so this one would stop the next run to k too early.
            session.Said("delete");
            from();
            // The count is taken from where the run stands, not from the start, and a count past
            // the end just ends the program: with n = 10, k = 8 expects the end.
            expect(session.Do("run 3"), std::min<uint64_t>(k + 3, n));
        }
    }
}

TEST(DebuggerTest, BreakpointsOnPlacesOfTheSource) {
    // Two lines and a "#!" line: places count the file's own lines.
    const std::string code = "#!/usr/bin/env duostack\n&ii[\n d]";
    TSourceText source;
    source.name = "prog";
    source.raw = code;
    source.codeFrom = ScriptLineLength(code);
    TScriptedInput input;
    input.lines = {"break 3:2", "break 1:1", "break 3:9", "continue", "continue", "continue"};
    TStringSink out, messages;
    TTrackedSink programOut(out);
    TDebugger debugger(source, input, programOut, messages, TDebuggerOptions{});
    // Comes back when the six scripted commands are used up: three breakpoints, of which one is
    // accepted, then two pauses and the end.
    debugger.Loop();
    const std::string& said = messages.Bytes();
    EXPECT_NE(said.find("breakpoint 1 at 3:2 'd'\n"), std::string::npos) << said;
    EXPECT_NE(said.find("nothing can run at 1:1 or after it on line 1\n"), std::string::npos) << said;
    EXPECT_NE(said.find("nothing can run at 3:9 or after it on line 3\n"), std::string::npos) << said;
    // "d" runs twice (the blank before it is an instruction), then the run
    // ends.
    EXPECT_NE(said.find("at 3:2 'd' (decrement), after 5 steps\n"), std::string::npos) << said;
    // Four steps lie between the pauses: "d", "]", which jumps back to "[", then "[" itself and
    // the blank. From the second pause "d" and "]" end the run at 11.
    EXPECT_NE(said.find("at 3:2 'd' (decrement), after 9 steps\n"), std::string::npos) << said;
    EXPECT_NE(said.find("the program ended after 11 steps\n"), std::string::npos) << said;
}

// A line alone is its first instruction that can run; a place where nothing
// runs moves on along its line, said so, or is refused, as the adapter does.
TEST(DebuggerTest, BreakpointsOnlyWhereCodeCanRun) {
    TSession session("&\"ab\"i\n\"x\ny\"\n{q\"x\"}q:");
    const std::pair<const char*, const char*> cases[] = {
        {"break 1", "breakpoint 1 at 1:1 '&'\n"},
        {"b 1:3",
         "nothing runs at 1:3 (quoted text or a definition's name or end): moved to 1:6\n"
         "breakpoint 2 at 1:6 'i'\n"},
        {"br 1:2", "breakpoint 3 at 1:2 '\"'\n"},
        {"break 3", "nothing can run on line 3\n"},
        {"break 2:2", "nothing can run at 2:2 or after it on line 2\n"},
        {"break 4:2",
         "nothing runs at 4:2 (quoted text or a definition's name or end): moved to 4:3\n"
         "breakpoint 4 at 4:3 '\"'\n"},
        {"break 4:9", "nothing can run at 4:9 or after it on line 4\n"},
        {"break 9", "nothing can run on line 9\n"},
        {"break 0", "break takes LINE or LINE:COLUMN, or a character in quotes: break 3, break 2:5, break ':'\n"},
        {"break 2:0", "break takes LINE or LINE:COLUMN, or a character in quotes: break 3, break 2:5, break ':'\n"},
        {"tbreak 4:7", "temporary breakpoint 5 at 4:7 'q'\n"},
        {"tbreak", "tbreak takes LINE or LINE:COLUMN, or a character in quotes: tbreak 3, tbreak 2:5, tbreak ':'\n"},
    };
    // The order matters, as the cases share one session and its numbering. Refused commands use up
    // no number: the breakpoint moved to 4:3 is number 4 after two refusals in between.
    for (const auto& [command, said] : cases) {
        const std::string got = session.Said(command);
        EXPECT_EQ(got.substr(0, std::string(said).size()), said) << command;
    }
    session.Said("delete 1");
    session.Said("delete 3");
    // The moved breakpoint is hit; the temporary one once, then it is gone.
    std::string said = session.Said("continue");
    EXPECT_NE(said.find("stopped at breakpoint 2\nat 1:6 'i'"), std::string::npos) << said;
    said = session.Said("continue");
    // Breakpoint 4 stands earlier on the line but is not hit first: defining the macro does not
    // run its body, only the call at 4:7 does.
    EXPECT_NE(said.find("stopped at breakpoint 5 (temporary: now deleted)\nat 4:7 'q'"), std::string::npos)
        << said;
    said = session.Said("info");
    EXPECT_EQ(said.find("breakpoint 5"), std::string::npos) << said;
    EXPECT_NE(said.find("breakpoint 4 at 4:3"), std::string::npos) << said;
    said = session.Said("continue");
    EXPECT_NE(said.find("stopped at breakpoint 4\nat 4:3 '\"'"), std::string::npos) << "in the body, called: " << said;
    // The breakpoints stay through a restart, so the second run meets 2 and then 4, with no stop
    // at the call between them.
    session.Said("restart");
    said = session.Said("continue");
    EXPECT_NE(said.find("stopped at breakpoint 2\n"), std::string::npos) << said;
    said = session.Said("continue");
    EXPECT_NE(said.find("stopped at breakpoint 4\n"), std::string::npos) << "the temporary one is gone: " << said;
}

// until: past a loop's jump back, to a place, or out of the macro it is in.
TEST(DebuggerTest, UntilRunsPastTheLoopOrToAPlace) {
    TSession session("&ii[d]i:\n{ad[d]}a&:");
    session.Do("run 5");  // at the "]" of 1:6, its top 1
    const TShown next = session.Do("next");
    EXPECT_EQ(next.position, session.PositionAt(1, 4)) << "next stops where the jump goes";
    session.Do("restart");
    session.Do("run 5");
    const TShown until = session.Do("until");
    EXPECT_EQ(until.position, session.PositionAt(1, 7));
    // From 5 steps on, "]", "[", "d" and "]" run once more, which makes 9 and leaves the loop at
    // the "i" of 1:7.
    EXPECT_EQ(until.steps, 9u);
    // To a place in a macro body, then out of it when the macro returns.
    const TShown there = session.Do("until 2:3");
    EXPECT_EQ(there.position, session.PositionAt(2, 3));
    EXPECT_EQ(there.depth, 1u);
    EXPECT_NE(session.Said("info").find("no breakpoints"), std::string::npos)
        << "until leaves no breakpoint behind";
    EXPECT_EQ(session.Do("until").position, session.PositionAt(2, 4)) << "the next instruction on";
    const TShown out = session.Do("until");
    // The loop is the last thing in the body, so going past it means returning to the caller, at
    // the "&" after the call.
    EXPECT_EQ(out.position, session.PositionAt(2, 9));
    EXPECT_EQ(out.depth, 0u);
    EXPECT_EQ(session.Said("until 5"), "nothing can run on line 5\n");
    EXPECT_EQ(session.Said("until 'a'"), "until takes LINE or LINE:COLUMN: until 3, until 2:5\n");
}

TEST(DebuggerTest, ListPrintAndHelp) {
    std::string code;
    for (int line = 1; line <= 12; ++line) code += line == 7 ? "&i:\r\n" : "&\n";
    TSession session(code);
    session.Do("run 6");
    std::string want;
    for (int line = 3; line <= 12; ++line) {
        want += std::string(line == 7 ? "> " : "  ") + (line < 10 ? " " : "") + std::to_string(line) +
                " | " + (line == 7 ? "&i:" : "&") + "\n";
    }
    EXPECT_EQ(session.Said("list"), want);
    // A repeated list goes on after the last line shown, and 12 was the last.
    EXPECT_EQ(session.Said("l"), "no more lines: the source has 12 lines\n");
    EXPECT_EQ(session.Said("list 1"), "   1 | &\n   2 | &\n   3 | &\n   4 | &\n   5 | &\n   6 | &\n>  7 | &i:\n   8 | &\n   9 | &\n  10 | &\n");
    EXPECT_EQ(session.Said(""), "  11 | &\n  12 | &\n") << "a blank line lists on";
    EXPECT_EQ(session.Said("list 13"), "line 13 is past the end: the source has 12 lines\n");
    EXPECT_EQ(session.Said("list x"), "list takes a line number: list 12\n");

    session.Do("step");
    session.Do("step");
    const std::pair<const char*, const char*> prints[] = {
        {"p s0", "1 0 0 0 0 0 0\n"}, {"print s0[0]", "1\n"}, {"p s0[7]", "s0 has 7 cells\n"},
        {"p s1", "empty\n"}, {"p mode", "0\n"}, {"p steps", "8\n"}, {"p {a}", "no macro 'a'\n"},
        {"print", "print takes s0, s1, s0[N], s1[N], mode, steps or {x}: print s0\n"},
    };
    for (const auto& [command, said] : prints) EXPECT_EQ(session.Said(command), said) << command;

    const std::string help = session.Said("help");
    for (const char* entry : {"\n  step, s ", "\n  break, b, br [LINE[:COL] | 'c'] ", "\n  tbreak, tb ",
                              "\n  until, u ", "\n  list, l ", "\n  print, p EXPR ", "\n  run, r N ",
                              "\n  continue, c ", "\n  next, n ", "\n  quit, q "}) {
        EXPECT_NE(help.find(entry), std::string::npos) << entry << " in\n" << help;
    }
    const std::string one = session.Said("help b");
    // rfind from position 0 can match only at the start, so this is a test for a prefix. The short
    // name "b" must lead to the full entry.
    EXPECT_EQ(one.rfind("break, b, br [LINE[:COL] | 'c']: pause before an instruction\nbreak LINE ", 0), 0u)
        << one;
    EXPECT_EQ(session.Said("h p").rfind("print, p EXPR: ", 0), 0u);
    EXPECT_EQ(session.Said("help fly"), "no command \"fly\"; \"help\" lists the commands\n");
}

}  // namespace
}  // namespace duostack
