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

class TScriptedInput final : public TLineInput {
public:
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
    int64_t position;
    uint64_t depth;
    std::vector<std::pair<int64_t, uint8_t>> frames;
    uint8_t character;
};

class TRecorder final : public TTracer {
public:
    void OnStep(const TStepInfo& step) override {
        TState state{run->ProgramPosition(), step.depth, {}, step.character};
        const std::span<const TFrame> frames = run->Frames();
        for (size_t i = frames.size(); i-- > 0;) {
            const TFrame& f = frames[i];
            const TCodeView code =
                f.macro == kMainProgram
                    ? TCodeView{&run->Program(), 0, run->Program().Length()}
                    : step.machine.Macros().Entry(static_cast<uint8_t>(f.macro));
            state.frames.push_back({code.offset + f.position, f.invoker});
        }
        states.push_back(state);
    }
    const TRun* run = nullptr;
    std::vector<TState> states;  // [k]: before step k + 1
};

struct TReference {
    std::vector<TState> states;
    uint64_t steps;
};

TReference RunReference(const std::string& code) {
    TMachine machine;
    TStringSource in("5\n6\n");
    TStringSink out;
    TConsole console(in, out);
    TRecorder recorder;
    TRunOptions options;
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
            shown.steps = std::stoull(text.substr(end + ended.size()));
            return shown;
        }
        // The line "at LINE:COLUMN 'c' (op), after N steps[, depth D in macro 'm']".
        size_t at = text.rfind("\nat ");
        at = at != std::string::npos ? at + 1 : text.starts_with("at ") ? 0 : std::string::npos;
        if (at == std::string::npos) {
            ADD_FAILURE() << "no pause in: " << text;
            return shown;
        }
        const std::string line = text.substr(at, text.find('\n', at) - at);
        const size_t colon = line.find(':');
        shown.position = PositionAt(std::stoll(line.substr(3)), std::stoll(line.substr(colon + 1)));
        const size_t after = line.find(", after ");
        const size_t depth = line.find(", depth ");
        EXPECT_NE(after, std::string::npos) << line;
        if (after != std::string::npos) shown.steps = std::stoull(line.substr(after + 8));
        if (depth != std::string::npos) shown.depth = std::stoull(line.substr(depth + 8));
        return shown;
    }

    TSourceText _source;
    TScriptedInput _input;
    TStringSink _out;
    TTrackedSink _programOut{_out};
    TStringSink _messages;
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
            auto from = [&] {
                session.Do("restart");
                session.Refill();
                if (k > 0) session.Do("run " + std::to_string(k));
            };
            from();
            expect(session.Do("next"), first(k, [&](const TState& s) { return s.depth <= depth; }));
            if (depth > 0) {
                from();
                expect(session.Do("finish"),
                       first(k, [&](const TState& s) { return s.depth < depth; }));
            }
            // A breakpoint on the character about to run pauses at its next
            // run, not here.
            from();
            const uint8_t c = ref.states[k].character;
            session.Said(std::string("break '") + static_cast<char>(c) + "'");
            expect(session.Do("continue"),
                   first(k, [&](const TState& s) { return s.character == c; }));
            session.Said("delete");
            from();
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
    debugger.Loop();
    const std::string& said = messages.Bytes();
    EXPECT_NE(said.find("breakpoint 1 at 3:2 'd'\n"), std::string::npos) << said;
    EXPECT_NE(said.find("no instruction at 1:1\n"), std::string::npos) << said;
    EXPECT_NE(said.find("no instruction at 3:9\n"), std::string::npos) << said;
    // "d" runs twice (the blank before it is an instruction), then the run
    // ends.
    EXPECT_NE(said.find("at 3:2 'd' (decrement), after 5 steps\n"), std::string::npos) << said;
    EXPECT_NE(said.find("at 3:2 'd' (decrement), after 9 steps\n"), std::string::npos) << said;
    EXPECT_NE(said.find("the program ended after 11 steps\n"), std::string::npos) << said;
}

}  // namespace
}  // namespace duostack
