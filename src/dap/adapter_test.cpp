#include "dap/adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/text.h"
#include "engine/run.h"
#include "engine/runnable.h"
#include "engine/source.h"
#include "engine/trace.h"
#include "host/loader.h"
#include "support/test_pass.h"

namespace duostack {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A client in memory: requests go straight to the adapter, and every
// message it sends is kept in order.
class TClient {
public:
    // The callback captures `this`, which stays valid because TAdapter can be neither copied nor
    // moved, and so neither can the client. _messages is constructed after _adapter, so the
    // callback may be used only once construction is over.
    TClient() : _adapter([this](const json& message) { _messages.push_back(message); }) {}

    json Request(const std::string& command, json arguments = json::object()) {
        const int64_t seq = _seq++;
        _adapter.Handle(
            {{"seq", seq}, {"type", "request"}, {"command", command}, {"arguments", arguments}});
        // From the end: the response is among the last messages.
        for (auto m = _messages.rbegin(); m != _messages.rend(); ++m) {
            if ((*m)["type"] == "response" && (*m)["request_seq"] == seq) return *m;
        }
        ADD_FAILURE() << "no response to " << command;
        return json::object();
    }
    json Ok(const std::string& command, json arguments = json::object()) {
        json response = Request(command, std::move(arguments));
        EXPECT_TRUE(response.value("success", false)) << command << ": " << response.dump();
        return response.value("body", json::object());
    }

    // The run's slices until it stops or exits.
    void Settle() {
        // The limit turns an endless program into a failure instead of a hang. ASSERT_LT leaves
        // only this function, so the calling test goes on and fails at its next check of a stop.
        for (int slices = 0; _adapter.Running(); ++slices) {
            ASSERT_LT(slices, 100000) << "the program never stopped";
            _adapter.Advance();
        }
    }
    void Advance() { _adapter.Advance(); }
    bool Running() const { return _adapter.Running(); }

    // The next event of `name` not taken yet, if there is one.
    std::optional<json> Next(const std::string& name) {
        // Shares the cursor with NextStop, so the events passed over on the way are not seen by
        // either of them again. The cursor stays on the event that is found. When there is none it
        // ends up behind the last message, ready for those still to come.
        for (; _cursor < _messages.size(); ++_cursor) {
            const json& m = _messages[_cursor];
            if (m["type"] == "event" && m["event"] == name) return m["body"];
        }
        return std::nullopt;
    }
    // The next stop or end: "exited" with its code, or the stop's reason.
    std::string NextStop(json* body = nullptr) {
        // Takes the event it returns, so successive calls walk through the stops in order. Output
        // and other events in between are skipped, and "none" means that no stop or end has
        // arrived since the last one taken. "terminated" is not looked for here; tests ask for it
        // with Next after "exited".
        for (; _cursor < _messages.size(); ++_cursor) {
            const json& m = _messages[_cursor];
            if (m["type"] != "event") continue;
            if (m["event"] == "stopped") {
                if (body != nullptr) *body = m["body"];
                ++_cursor;
                return m["body"]["reason"];
            }
            if (m["event"] == "exited") {
                if (body != nullptr) *body = m["body"];
                ++_cursor;
                return "exited";
            }
        }
        return "none";
    }
    // All output events of a category, in order.
    std::string Output(const std::string& category = "stdout") const {
        // Reads the whole list and leaves the cursor alone, so it can be called at any point,
        // before or after the stops have been taken. Output may arrive in several events, and
        // joining them makes the result independent of where slices ended.
        std::string out;
        for (const json& m : _messages) {
            if (m["type"] == "event" && m["event"] == "output" &&
                m["body"]["category"] == category) {
                out += m["body"]["output"].get<std::string>();
            }
        }
        return out;
    }
    const std::vector<json>& Messages() const { return _messages; }

    // Brings a session to the point where breakpoints can be set; the program does not run before
    // configurationDone. Tests that need other line bases, or a launch that fails, send the
    // requests themselves.
    void Launch(const std::string& program, json extra = json::object()) {
        Ok("initialize", {{"adapterID", "duostack"}, {"linesStartAt1", true}, {"columnsStartAt1", true}});
        json arguments = {{"program", program}, {"noJit", testing::NoJitPass()}};
        // Merged key by key, so `extra` can add launch options and also replace the defaults above
        // it.
        arguments.update(extra);
        Ok("launch", arguments);
        // Also moves the cursor past whatever came before the event, so the next NextStop looks
        // only at the run.
        ASSERT_TRUE(Next("initialized"));
    }

private:
    TAdapter _adapter;
    std::vector<json> _messages;
    // Index of the first message that Next and NextStop have not passed yet; it never goes back.
    size_t _cursor = 0;
    int64_t _seq = 1;
};

// What the adapter shows at a stop: the frames (name, line, column), both
// stacks from the top, and the machine's scope.
struct TSeen {
    std::vector<std::string> frames;
    std::vector<std::string> stack0, stack1;
    // The order is fixed: mode, skip, raw, steps, depth. Tests read the step count as element 3.
    std::vector<std::string> machine;  // name=value
    // Because the step count is among the values compared, two equal states were also reached
    // after the same number of steps.
    bool operator==(const TSeen&) const = default;
};

// Lets GoogleTest print both states in readable form when a comparison fails.
std::ostream& operator<<(std::ostream& out, const TSeen& seen) {
    auto list = [&out](const char* name, const std::vector<std::string>& items) {
        out << name << "=[";
        for (const std::string& item : items) out << item << " ";
        out << "] ";
    };
    list("frames", seen.frames);
    list("s0", seen.stack0);
    list("s1", seen.stack1);
    list("machine", seen.machine);
    return out;
}

// One text form for a place, used for both the adapter's frames and the reference's, for example
// "main@2:1".
std::string Frame(const std::string& name, int64_t line, int64_t column) {
    return name + "@" + std::to_string(line) + ":" + std::to_string(column);
}

// Asks only through the protocol, as an editor would, and so works only while the program is
// stopped. It suits small states: a reply holds at most 1000 frames or cells, and the check of
// totalFrames fails when the frames did not all fit in one reply.
TSeen Look(TClient& client) {
    TSeen seen;
    const json trace = client.Ok("stackTrace", {{"threadId", 1}});
    for (const json& f : trace["stackFrames"]) {
        seen.frames.push_back(Frame(f["name"], f["line"], f["column"]));
    }
    EXPECT_EQ(trace["totalFrames"].get<size_t>(), seen.frames.size());
    // References 1 and 2 are the two stacks, 3 is the machine's scope. Only the values are kept,
    // since the order already gives the place from the top.
    auto cells = [&client](int reference) {
        std::vector<std::string> out;
        const json vars = client.Ok("variables", {{"variablesReference", reference}});
        for (const json& v : vars["variables"]) out.push_back(v["value"]);
        return out;
    };
    seen.stack0 = cells(1);
    seen.stack1 = cells(2);
    const json machine = client.Ok("variables", {{"variablesReference", 3}});
    for (const json& v : machine["variables"]) {
        seen.machine.push_back(v["name"].get<std::string>() + "=" + v["value"].get<std::string>());
    }
    return seen;
}

// The same program in the step-at-a-time loop, one step per Resume: the
// definition every stop of the adapter is held to.
class TReference {
public:
    enum class TKind { Boundary, Stopped, Ended };
    struct TState {
        TKind kind;
        int64_t position;  // in the program
        uint64_t depth;
        TSeen seen;
    };

    // The source is kept by reference and must outlive this object. The members are initialized in
    // the order of their declaration, which matters here: the console needs the input and output,
    // and the run needs the machine and the console.
    TReference(const TSourceText& source, const std::string& input)
        : _source(source),
          _input(input),
          _console(_input, _output, TConsoleOptions{.expandLineFeeds = false}),
          _run(_machine, _console, Load(source), TRunOptions{.compiled = false}) {}

    // Every instruction boundary from the first to the end or the stop.
    std::vector<TState> Trace() {
        std::vector<TState> trace;
        // A budget of zero steps executes nothing and gives the state before the first
        // instruction. Each later state is recorded before the next step is taken, so trace[k] is
        // the state after k steps and an index into the trace can serve as a step count.
        TRunStatus status = _run.Resume(0);
        while (status == TRunStatus::BudgetSpent) {
            if (trace.size() == 100000) {
                ADD_FAILURE() << "the program runs too long for a trace";
                break;
            }
            trace.push_back(State(TKind::Boundary));
            status = _run.Resume(1);
        }
        // The last entry is therefore never a Boundary. Searches through the trace depend on that
        // to find an end.
        trace.push_back(State(status == TRunStatus::Ended ? TKind::Ended : TKind::Stopped));
        // Output still held by the console has to reach the sink before Output() is compared.
        _console.Flush();
        return trace;
    }
    // The state after `steps` steps, in one go.
    TState After(uint64_t steps) {
        // The budget counts from where the run stands, so `steps` is a total only on a fresh
        // object. The status is not looked at: the caller has to pass a count at which the program
        // is still running.
        _run.Resume(steps);
        return State(TKind::Boundary);
    }
    // Where the run ends or stops, in one go.
    TState Final() {
        // Without a budget the run goes on to its end or stop, which avoids recording tens of
        // thousands of states for a long program.
        const TRunStatus status = _run.Resume();
        _console.Flush();
        return State(status == TRunStatus::Ended ? TKind::Ended : TKind::Stopped);
    }
    const std::string& Output() const { return _output.Bytes(); }
    const TRun& Run() const { return _run; }

private:
    static std::shared_ptr<TCodeBuffer> Load(const TSourceText& source) {
        auto code = std::make_shared<TCodeBuffer>();
        // The script line is cut off before loading, so position 0 is the first instruction after
        // it.
        LoadCode(std::string_view(source.raw).substr(source.codeFrom), *code);
        return code;
    }
    int64_t InProgram(TMacroId macro, int64_t position) const {
        // A caller's position counts from the start of its macro's body, while places are looked
        // up by position in the program. Adding the offset of the body converts one to the other;
        // the main program needs no conversion.
        if (macro == kMainProgram) return position;
        return _machine.Macros().Entry(static_cast<uint8_t>(macro)).offset + position;
    }
    std::string FrameAt(TMacroId macro, int64_t position) const {
        // Locate takes a list of positions and returns a list of places, hence the braces and the
        // [0].
        const auto at = _source.Locate({position})[0];
        return Frame(macro == kMainProgram ? "main" : "macro " + CharacterName(static_cast<uint8_t>(macro)),
                     at.line, at.column);
    }
    TState State(TKind kind) const {
        TState state{kind, _run.ProgramPosition(), _run.Depth(), {}};
        // After a normal end there is nothing to show, so `seen` stays empty and is not to be
        // compared.
        if (kind == TKind::Ended) return state;
        state.seen.frames.push_back(FrameAt(_run.Macro(), _run.ProgramPosition()));
        const auto callers = _run.Frames();
        // The callers are listed from the outermost in, but the adapter shows the innermost first,
        // so they are walked backwards. Testing before decrementing keeps the unsigned index from
        // wrapping when there are no callers.
        for (size_t k = callers.size(); k-- > 0;) {
            state.seen.frames.push_back(
                FrameAt(callers[k].macro, InProgram(callers[k].macro, callers[k].position)));
        }
        auto cells = [](const TCellStack& stack) {
            std::vector<std::string> out;
            // From the highest index down, because the adapter lists the top of the stack first.
            for (int64_t i = stack.Count(); i-- > 0;) out.push_back(std::to_string(stack.At(i)));
            return out;
        };
        state.seen.stack0 = cells(_machine.Stack0());
        state.seen.stack1 = cells(_machine.Stack1());
        // The names, order and spelling have to match the adapter's machine scope exactly, as the
        // two are compared as text.
        state.seen.machine = {"mode=" + std::to_string(_machine.Mode()),
                              std::string("skip=") + (_machine.SkipNext() ? "true" : "false"),
                              std::string("raw=") + (_machine.RawNext() ? "true" : "false"),
                              "steps=" + std::to_string(_run.Steps()),
                              "depth=" + std::to_string(_run.Depth())};
        return state;
    }

    const TSourceText& _source;
    TMachine _machine;
    TStringSource _input;
    TStringSink _output;
    TConsole _console;
    TRun _run;
};

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time in separate
        // processes out of each other's files.
        _dir = fs::path(::testing::TempDir()) /
               ("duostack-dap-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier process with the same id must not lend its files to this
        // test.
        fs::remove_all(_dir);
        fs::create_directories(_dir);
    }
    void TearDown() override { fs::remove_all(_dir); }

    // Writes a program file; returns its path, with the text as loaded.
    std::string Program(const std::string& name, const std::string& raw, TSourceText* text = nullptr) {
        const fs::path path = _dir / name;
        // Binary mode keeps "\r\n" and other bytes as given, so columns match `raw`. The stream is
        // a temporary and closes at the end of the statement, which puts the text on disk before
        // the adapter opens it.
        std::ofstream(path, std::ios::binary) << raw;
        if (text != nullptr) {
            text->name = path.string();
            text->raw = raw;
            // Length of a leading "#!" line, which is not part of the code but still counts as a
            // line when places are reported.
            text->codeFrom = ScriptLineLength(raw);
        }
        return path.string();
    }

    fs::path _dir;
};

// Programs for the comparisons: macros calling macros, a skip left by a
// macro's last instruction, the raw flag, a macro redefined while it runs,
// both stacks, input, and the ways a run can stop.
struct TProgram {
    const char* name;
    const char* raw;
    const char* input;
};
// Each program has to end or stop by itself well within the 100000 steps a trace may hold. In
// "error in macro", main calls f and f calls e, so the division fails with two callers above it;
// "input ended" has one number for two reads.
const TProgram kPrograms[] = {
    {"nested", "#!/usr/bin/env duostack\n{a&i:b}{b&ii}\n{c\"x\"a}{z&?}\ncab_a\nz&iii[d:cxx]\n", ""},
    {"redefine", "{a{a\"new\"}\"old\"}\r\naa\n{b|&i|:}b", ""},
    {"stacks", "&iii|t&i|:x|:$&i&ii s@+-*%>=n~q<,.X:", ""},
    {"input", "'&i+:`:{r':}r", "12\nA\n300\n"},
    {"error in macro", "{e&&ii/}\n{f&:e}\n&if\n", ""},
    {"missing partner", "&i:\n{m&[}m", ""},
    {"input ended", "'::'", "5\n"},
};

// Drives the adapter through a program with a mix of step in, step over,
// step out and continue (to breakpoints), and holds every stop to the
// state the step-at-a-time loop is in at that step.
TEST_F(AdapterTest, EveryStopIsTheStepAtATimeLoopsState) {
    for (const TProgram& p : kPrograms) {
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(std::string(p.name) + " seed " + std::to_string(seed));
            TSourceText text;
            const std::string path = Program("p.ds", p.raw, &text);
            TReference reference(text, p.input);
            const std::vector<TReference::TState> trace = reference.Trace();

            // Breakpoints on a few instructions, by line and column.
            uint32_t random = seed * 2654435761u;
            auto next = [&random](uint32_t n) {
                random = random * 1103515245u + 12345u;
                return (random >> 16) % n;
            };
            std::set<int64_t> breakpoints;
            json wanted = json::array();
            TCodeBuffer code;
            LoadCode(std::string_view(text.raw).substr(text.codeFrom), code);
            const TRunnable runnable(code);
            const int64_t length = code.Length();
            for (int i = 0; i < 3 && length > 0; ++i) {
                const int64_t at = next(static_cast<uint32_t>(length));
                // Elsewhere the breakpoint moves (below).
                if (!runnable.At(at) || !breakpoints.insert(at).second) continue;
                const auto place = text.Locate({at})[0];
                wanted.push_back({{"line", place.line}, {"column", place.column}});
            }

            TClient client;
            client.Launch(path, {{"stopOnEntry", true}, {"input", p.input}});
            const json set = client.Ok("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", wanted}});
            for (size_t i = 0; i < wanted.size(); ++i) {
                EXPECT_TRUE(set["breakpoints"][i]["verified"]);
                EXPECT_EQ(set["breakpoints"][i]["line"], wanted[i]["line"]);
                EXPECT_EQ(set["breakpoints"][i]["column"], wanted[i]["column"]);
            }
            client.Ok("configurationDone");
            ASSERT_EQ(client.NextStop(), "entry");
            size_t at = 0;
            ASSERT_EQ(Look(client), trace[0].seen);

            const char* commands[] = {"stepIn", "next", "stepOut", "continue"};
            while (true) {
                const std::string command = commands[next(4)];
                SCOPED_TRACE(command + " from step " + std::to_string(at));
                // Where the step-at-a-time loop says this command ends.
                size_t stop = at + 1;
                for (; stop < trace.size(); ++stop) {
                    const TReference::TState& s = trace[stop];
                    if (s.kind != TReference::TKind::Boundary) break;
                    if (breakpoints.count(s.position) || command == "stepIn") break;
                    if (command == "next" && s.depth <= trace[at].depth) break;
                    if (command == "stepOut" && trace[at].depth > 0 && s.depth < trace[at].depth) break;
                }
                client.Ok(command, {{"threadId", 1}});
                client.Settle();
                json body;
                const std::string reason = client.NextStop(&body);
                const TReference::TState& expected = trace[stop];
                if (expected.kind == TReference::TKind::Ended) {
                    ASSERT_EQ(reason, "exited");
                    EXPECT_EQ(body["exitCode"], 0);
                    break;
                }
                if (expected.kind == TReference::TKind::Stopped) {
                    ASSERT_EQ(reason, "exception");
                    EXPECT_EQ(body["text"], TextToUtf8(StopMessage(reference.Run().Result())));
                    EXPECT_EQ(Look(client), expected.seen);
                    client.Ok("continue", {{"threadId", 1}});
                    ASSERT_EQ(client.NextStop(&body), "exited");
                    const TStop how = reference.Run().Result().stop;
                    EXPECT_EQ(body["exitCode"], how == TStop::InputEnded ? 255 : 1);
                    break;
                }
                const bool onBreakpoint = breakpoints.count(expected.position) != 0;
                ASSERT_EQ(reason, onBreakpoint ? "breakpoint" : "step");
                ASSERT_EQ(Look(client), expected.seen);
                at = stop;
            }
            EXPECT_TRUE(client.Next("terminated"));
            EXPECT_EQ(client.Output(), reference.Output());
        }
    }
}

// Stepping back from every stop to the start shows each state the run had
// on the way, exactly; going on again writes nothing twice, and the error
// stop or the end comes as before.
TEST_F(AdapterTest, StepBackRetracesEveryStepExactly) {
    std::vector<TProgram> programs(std::begin(kPrograms), std::end(kPrograms));
    // More stops than snapshots are kept: thinned, they still go back exactly.
    programs.push_back({"long loop", "&iiiii,,,,,,[d]", ""});
    for (const TProgram& p : programs) {
        SCOPED_TRACE(p.name);
        TSourceText text;
        const std::string path = Program("p.ds", p.raw, &text);
        TReference reference(text, p.input);
        const std::vector<TReference::TState> trace = reference.Trace();
        TClient client;
        client.Launch(path, {{"stopOnEntry", true}, {"input", p.input}});
        client.Ok("configurationDone");
        ASSERT_EQ(client.NextStop(), "entry");
        // Forward to the last boundary before the end or the stop, back to the
        // start, halfway forward again, and back once more.
        const size_t last = trace.size() - 2;
        for (size_t k = 1; k <= last; ++k) {
            client.Ok("stepIn", {{"threadId", 1}});
            ASSERT_EQ(client.NextStop(), "step");
        }
        const std::string outputThere = client.Output();
        for (size_t k = last; k-- > 0;) {
            SCOPED_TRACE("back to step " + std::to_string(k));
            client.Ok("stepBack", {{"threadId", 1}});
            ASSERT_EQ(client.NextStop(), k == 0 ? "entry" : "step");
            ASSERT_EQ(Look(client), trace[k].seen);
        }
        for (size_t k = 1; k <= last / 2; ++k) {
            client.Ok("stepIn", {{"threadId", 1}});
            ASSERT_EQ(client.NextStop(), "step");
        }
        client.Ok("stepBack", {{"threadId", 1}});
        client.NextStop();
        if (last / 2 > 0) {
            EXPECT_EQ(Look(client), trace[last / 2 - 1].seen);
        }
        EXPECT_EQ(client.Output(), outputThere) << "nothing is written twice";
        client.Ok("continue", {{"threadId", 1}});
        client.Settle();
        json body;
        const std::string stop = client.NextStop(&body);
        if (trace.back().kind == TReference::TKind::Stopped) {
            EXPECT_EQ(stop, "exception");
            // Back from the error stop, too.
            client.Ok("stepBack", {{"threadId", 1}});
            ASSERT_EQ(client.NextStop(), last == 0 ? "entry" : "step");
            EXPECT_EQ(Look(client), trace[last].seen);
            client.Ok("continue", {{"threadId", 1}});
            client.Settle();
            EXPECT_EQ(client.NextStop(), "exception");
            client.Ok("continue", {{"threadId", 1}});
            EXPECT_EQ(client.NextStop(), "exited");
        } else {
            EXPECT_EQ(stop, "exited");
        }
        EXPECT_EQ(client.Output(), reference.Output());
    }
}

// Reverse continue stops where a breakpoint last paused the run before, by
// the same rule as going forward, and at the start when none did.
TEST_F(AdapterTest, ReverseContinueGoesBackToTheLastBreakpoint) {
    // Counts down from 3 writing each number, in a macro called each round.
    TSourceText text;
    const std::string path = Program("r.ds", "{w:}&iii[w\nd]x", &text);
    TClient client;
    client.Launch(path, {{"stopOnEntry", true}});
    client.Ok("setBreakpoints", {{"source", {{"path", path}}},
                                 {"breakpoints", json::array({json{{"line", 1}, {"column", 3}}})}});
    client.Ok("configurationDone");
    ASSERT_EQ(client.NextStop(), "entry");
    const TSeen start = Look(client);
    std::vector<TSeen> hits;
    for (int i = 0; i < 3; ++i) {
        client.Ok("continue", {{"threadId", 1}});
        client.Settle();
        ASSERT_EQ(client.NextStop(), "breakpoint");
        hits.push_back(Look(client));
    }
    // A step on from the last hit, so that going back passes some code first.
    client.Ok("next", {{"threadId", 1}});
    client.NextStop();
    for (int i = 2; i >= 0; --i) {
        client.Ok("reverseContinue", {{"threadId", 1}});
        ASSERT_EQ(client.NextStop(), "breakpoint");
        EXPECT_EQ(Look(client), hits[static_cast<size_t>(i)]) << "hit " << i;
    }
    client.Ok("reverseContinue", {{"threadId", 1}});
    ASSERT_EQ(client.NextStop(), "entry");
    EXPECT_EQ(Look(client), start);
    TReference reference(text, "");
    EXPECT_EQ(hits[1], reference.After(std::stoull(hits[1].machine[3].substr(6))).seen);
    client.Ok("continue", {{"threadId", 1}});
    client.Settle();
    EXPECT_EQ(client.NextStop(), "breakpoint");
    EXPECT_EQ(Look(client), hits[0]);
    EXPECT_EQ(client.Output(), "321") << "each written once, though run again";
    const json running = client.Request("stepBack", {{"threadId", 1}});
    EXPECT_TRUE(running["success"]);
    client.Ok("disconnect");
}

// Watches and hovers name parts of the paused state; the debug console runs
// a line of code on it, as the prompt of -i does, and shows the stacks.
TEST_F(AdapterTest, EvaluateWatchesAndLinesOfCode) {
    // Paused at the x: s0 holds 1 2 (2 on top), s1 holds 3, a is "b".
    const std::string path = Program("e.ds", "&i&ii|&iii|{ab}x:");
    TClient client;
    client.Launch(path);
    client.Ok("setBreakpoints", {{"source", {{"path", path}}},
                                 {"breakpoints", json::array({json{{"line", 1}, {"column", 16}}})}});
    client.Ok("configurationDone");
    client.Settle();
    ASSERT_EQ(client.NextStop(), "breakpoint");
    const std::pair<const char*, const char*> values[] = {
        {"s0", "2 1"}, {" s1 ", "3"}, {"s0[0]", "2"}, {"s0[ 1 ]", "1"}, {"s1[0]", "3"},
        {"mode", "0"}, {"steps", "12"}, {"{a}", "b"},
    };
    for (const char* context : {"watch", "hover"}) {
        for (const auto& [expression, value] : values) {
            const json r = client.Ok("evaluate", {{"expression", expression}, {"context", context}});
            EXPECT_EQ(r["result"], value) << expression;
        }
    }
    // A whole stack opens as the scope's cells.
    const json s1 = client.Ok("evaluate", {{"expression", "s1"}, {"context", "watch"}});
    EXPECT_EQ(s1["variablesReference"], 2);
    EXPECT_EQ(s1["indexedVariables"], 1);
    const std::pair<const char*, const char*> errors[] = {
        {"s0[2]", "s0 has 2 cells"},
        {"s1[1]", "s1 has 1 cell"},
        {"{z}", "no macro 'z'"},
        {"s2", "'s2' is none of s0, s1, s0[N], s1[N], mode, steps or {x}"},
        {"s0[-1]", "'s0[-1]' is none of s0, s1, s0[N], s1[N], mode, steps or {x}"},
    };
    for (const auto& [expression, message] : errors) {
        const json r = client.Request("evaluate", {{"expression", expression}, {"context", "watch"}});
        EXPECT_FALSE(r["success"]) << expression;
        EXPECT_EQ(r["message"], message);
    }

    // A line in the debug console: its output as the program's, the stacks
    // after it, and the run goes on from the state it left.
    const json line = client.Ok("evaluate", {{"expression", "|&i:{ai}"}, {"context", "repl"}});
    EXPECT_EQ(line["result"], "s0: 2 1\ns1 (active): 1 3");
    const json failed = client.Ok("evaluate", {{"expression", "&&/"}, {"context", "repl"}});
    EXPECT_EQ(failed["result"], "ERROR: division by zero\ns0: 2 1\ns1 (active): 0 0 1 3");
    // A line that never ends is cut off, and the adapter answers.
    const json endless = client.Ok("evaluate", {{"expression", "&i[]x"}, {"context", "repl"}});
    const std::string said = endless["result"];
    EXPECT_EQ(said.rfind("stopped after ", 0), 0u) << said;
    EXPECT_NE(said.find(" steps: the line ran too long\ns0: 2 1\ns1 (active): 1 0 0 1 3"), std::string::npos)
        << said;
    client.Ok("evaluate", {{"expression", "xxx"}, {"context", "repl"}});
    client.Ok("continue", {{"threadId", 1}});
    client.Settle();
    EXPECT_EQ(client.NextStop(), "exited");
    // The x now removes s1's 1 and the : writes its 3.
    EXPECT_EQ(client.Output(), "13");
}

// A program that runs on without a pause in between (the fast loop and,
// unless --no-jit, machine code) reaches the same end in the same steps.
TEST_F(AdapterTest, ARunWithoutStopsEndsAsTheStepAtATimeLoop) {
    // 32,769 rounds of a loop that counts on stack 1, then a division by
    // zero in a macro.
    TSourceText text;
    const std::string path =
        Program("long.ds", "&i,,,,,,,,,,,,,,,&i+|&|[d|i|]|:{z&&i/}\nz", &text);
    // The count is 1 doubled by fifteen commas, 32768, plus 1. That is the 32769 printed after the
    // loop.
    TReference reference(text, "");
    const TReference::TState final = reference.Final();
    ASSERT_EQ(final.kind, TReference::TKind::Stopped);
    EXPECT_EQ(reference.Output(), "32769");

    TClient client;
    client.Launch(path);
    client.Ok("configurationDone");
    client.Settle();
    json body;
    ASSERT_EQ(client.NextStop(&body), "exception");
    EXPECT_EQ(body["text"], "ERROR: division by zero");
    // Includes the step count, so the fast ways of running must count exactly as many steps as the
    // slow one.
    EXPECT_EQ(Look(client), final.seen);
    EXPECT_EQ(client.Output(), reference.Output());
    EXPECT_EQ(client.Output("stderr"), path + ":1:37: ERROR: division by zero\n")
        << "the place of the failing instruction, in the macro's body";
    const json info = client.Ok("exceptionInfo", {{"threadId", 1}});
    EXPECT_EQ(info["exceptionId"], "division-by-zero");
    EXPECT_EQ(info["description"], "ERROR: division by zero");
}

// Where a slice ends depends on the time it took, so no fixed step count can be expected. The test
// reads the count the adapter shows and asks a fresh reference for the state after that many
// steps. The second round checks that going on after a pause loses or repeats nothing.
TEST_F(AdapterTest, PauseStopsBetweenTwoSlicesWhereTheLoopWouldBe) {
    // Counts on stack 1 for ever.
    TSourceText text;
    const std::string path = Program("endless.ds", "&i|&|[|i|]", &text);
    TClient client;
    client.Launch(path);
    client.Ok("configurationDone");
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3; ++i) client.Advance();
        ASSERT_TRUE(client.Running());
        // The request is answered at once, but the stop itself is reported by the Advance that
        // follows.
        client.Ok("pause", {{"threadId", 1}});
        client.Advance();
        ASSERT_FALSE(client.Running());
        ASSERT_EQ(client.NextStop(), "pause");
        const TSeen seen = Look(client);
        const std::string steps = seen.machine[3];
        ASSERT_EQ(steps.rfind("steps=", 0), 0u);
        // Drops the six characters of "steps=".
        const uint64_t count = std::stoull(steps.substr(6));
        EXPECT_GT(count, 0u);
        // A new object each round, because the count shown is the total since the program began.
        TReference reference(text, "");
        EXPECT_EQ(reference.After(count).seen, seen);
        client.Ok("continue", {{"threadId", 1}});
    }
    // Sent while the program is running again, which must be accepted too.
    client.Ok("disconnect");
}

// Terminate ends a running program as its end would be told: exited, then
// terminated, once; the run goes no further.
TEST_F(AdapterTest, TerminateEndsWithExitedThenTerminated) {
    const std::string path = Program("endless.ds", "&i|&|[|i|]");
    TClient client;
    client.Launch(path);
    client.Ok("configurationDone");
    client.Advance();
    ASSERT_TRUE(client.Running());
    client.Ok("terminate");
    EXPECT_FALSE(client.Running());
    client.Ok("terminate");
    std::vector<std::string> events;
    for (const json& m : client.Messages()) {
        if (m["type"] == "event" && m["event"] != "output") events.push_back(m["event"]);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"initialized", "exited", "terminated"}));
    client.Ok("disconnect");
}

TEST_F(AdapterTest, BreakpointsAreVerifiedWhereAnInstructionStands) {
    const std::string path = Program("b.ds", "#!/usr/bin/env duostack\n&i:\n\n  {ai}\r\na\n");
    TClient client;
    client.Launch(path);
    const json wanted = json::array({json{{"line", 2}}, json{{"line", 4}},
                                     json{{"line", 4}, {"column", 5}}, json{{"line", 1}},
                                     json{{"line", 3}}, json{{"line", 4}, {"column", 7}},
                                     json{{"line", 9}}});
    const json set =
        client.Ok("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", wanted}});
    const json& b = set["breakpoints"];
    ASSERT_EQ(b.size(), 7u);
    // A line alone: its first instruction; blanks are instructions too. The
    // name of a definition never runs: column 4 goes on to the body's i.
    EXPECT_EQ(b[0]["verified"], true);
    EXPECT_EQ(b[0]["column"], 1);
    EXPECT_EQ(b[1]["verified"], true);
    EXPECT_EQ(b[1]["column"], 1);
    EXPECT_EQ(b[2]["verified"], true);
    EXPECT_EQ(b[2]["column"], 5);
    EXPECT_EQ(b[2]["source"]["path"], path);
    for (const int i : {3, 4, 5, 6}) {
        EXPECT_EQ(b[i]["verified"], false) << i;
        EXPECT_TRUE(b[i].contains("message")) << i;
    }
    EXPECT_NE(b[0]["id"], b[1]["id"]);

    const json other = client.Ok("setBreakpoints", {{"source", {{"path", "/elsewhere.ds"}}},
                                                    {"breakpoints", json::array({json{{"line", 1}}})}});
    EXPECT_EQ(other["breakpoints"][0]["verified"], false);

    const json places = client.Ok("breakpointLocations",
                                  {{"source", {{"path", path}}}, {"line", 4}, {"endLine", 5}});
    std::vector<std::string> got;
    for (const json& p : places["breakpoints"]) got.push_back(Frame("", p["line"], p["column"]));
    EXPECT_EQ(got, (std::vector<std::string>{"@4:1", "@4:2", "@4:3", "@4:5", "@5:1"}));

    // The breakpoint in the body stops when the macro runs, under its caller.
    client.Ok("configurationDone");
    client.Settle();
    ASSERT_EQ(client.NextStop(), "breakpoint");
    EXPECT_EQ(Look(client).frames, (std::vector<std::string>{Frame("main", 2, 1)}));
    client.Ok("continue", {{"threadId", 1}});
    client.Settle();
    ASSERT_EQ(client.NextStop(), "breakpoint");
    EXPECT_EQ(Look(client).frames, (std::vector<std::string>{Frame("main", 4, 1)}));
    client.Ok("continue", {{"threadId", 1}});
    client.Settle();
    ASSERT_EQ(client.NextStop(), "breakpoint");
    EXPECT_EQ(Look(client).frames,
              (std::vector<std::string>{Frame("macro 'a'", 4, 5), Frame("main", 5, 1)}));
    client.Ok("continue", {{"threadId", 1}});
    client.Settle();
    json exited;
    ASSERT_EQ(client.NextStop(&exited), "exited");
    EXPECT_EQ(exited["exitCode"], 0);
    EXPECT_EQ(client.Output(), "1");
}

// Where nothing can run (quoted text, a definition's name and its closing
// brace), a breakpoint moves on along its line to code that can, reported at
// its real column, or is refused; the places listed skip the same.
TEST_F(AdapterTest, BreakpointsMoveToCodeThatCanRunOrAreRefused) {
    const std::string path = Program("q.ds", "&\"ab\"i\n\"x\ny\"\n{q\"x\"}q\n");
    TClient client;
    client.Launch(path);
    struct TCase {
        int64_t line, column;  // column 0: a line alone
        int64_t at;            // the column it is set at; 0: refused
    };
    const TCase cases[] = {
        {1, 0, 1}, {1, 2, 2}, {1, 3, 6}, {1, 5, 6},  // the quote runs, its text does not
        {2, 0, 1}, {2, 2, 0},                        // text to the line's end
        {3, 0, 0}, {3, 1, 0},                        // a line of text alone
        {4, 2, 3}, {4, 4, 7}, {4, 6, 7},             // a body's text, name and "}"
    };
    json wanted = json::array();
    for (const TCase& c : cases) {
        json b = {{"line", c.line}};
        if (c.column != 0) b["column"] = c.column;
        wanted.push_back(b);
    }
    const json set =
        client.Ok("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", wanted}});
    for (size_t i = 0; i < std::size(cases); ++i) {
        const json& b = set["breakpoints"][i];
        SCOPED_TRACE(b.dump());
        EXPECT_EQ(b["verified"], cases[i].at != 0);
        EXPECT_EQ(b["line"], cases[i].line);
        if (cases[i].at != 0) {
            EXPECT_EQ(b["column"], cases[i].at);
        } else {
            EXPECT_EQ(b["message"], cases[i].column == 0
                                        ? "no instruction that can run on this line"
                                        : "no instruction that can run on this line from this column");
        }
    }
    std::vector<std::string> got;
    const json places = client.Ok("breakpointLocations",
                                  {{"source", {{"path", path}}}, {"line", 1}, {"endLine", 4}});
    for (const json& p : places["breakpoints"]) got.push_back(Frame("", p["line"], p["column"]));
    EXPECT_EQ(got, (std::vector<std::string>{"@1:1", "@1:2", "@1:6", "@2:1", "@4:1", "@4:3",
                                             "@4:7"}));
    got.clear();
    const json some = client.Ok("breakpointLocations", {{"source", {{"path", path}}},
                                                        {"line", 1},
                                                        {"column", 3},
                                                        {"endColumn", 5}});
    EXPECT_TRUE(some["breakpoints"].empty()) << some.dump();

    // Only the moved breakpoint at 1:6 stands before the macro's text; the
    // run stops there, then in the body (4:3), then at the call (4:7).
    client.Ok("setBreakpoints",
              {{"source", {{"path", path}}},
               {"breakpoints", json::array({json{{"line", 1}, {"column", 4}}, json{{"line", 4}, {"column", 4}}})}});
    client.Ok("configurationDone");
    client.Settle();
    ASSERT_EQ(client.NextStop(), "breakpoint");
    EXPECT_EQ(Look(client).frames, (std::vector<std::string>{Frame("main", 1, 6)}));
    client.Ok("continue", {{"threadId", 1}});
    client.Settle();
    ASSERT_EQ(client.NextStop(), "breakpoint");
    EXPECT_EQ(Look(client).frames, (std::vector<std::string>{Frame("main", 4, 7)}));
    client.Ok("continue", {{"threadId", 1}});
    client.Settle();
    ASSERT_EQ(client.NextStop(), "exited");
    EXPECT_EQ(client.Output(), "abxyx") << "line feeds are no code, not even in text";
}

// A breakpoint set where the run stands does not hold it there: going on
// runs that instruction first, as after a stop at a breakpoint.
TEST_F(AdapterTest, ABreakpointSetWhereTheRunStandsLetsItGoOn) {
    const std::string path = Program("h.ds", "&i:{a&:}aa");
    const json here = json::array({json{{"line", 1}, {"column", 1}}});
    const json body = json::array({json{{"line", 1}, {"column", 6}}});
    // The instruction at the start takes one step and calls nothing, so stepIn and next both end
    // at column 2, while continue and stepOut find no other breakpoint and run to the end.
    for (const char* command : {"continue", "stepIn", "next", "stepOut"}) {
        SCOPED_TRACE(command);
        TClient client;
        client.Launch(path, {{"stopOnEntry", true}});
        client.Ok("configurationDone");
        ASSERT_EQ(client.NextStop(), "entry");
        client.Ok("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", here}});
        client.Ok(command, {{"threadId", 1}});
        client.Settle();
        json stop;
        const std::string reason = client.NextStop(&stop);
        if (std::string(command) == "stepIn" || std::string(command) == "next") {
            ASSERT_EQ(reason, "step");
            EXPECT_EQ(Look(client).frames, (std::vector<std::string>{Frame("main", 1, 2)}));
        } else {
            ASSERT_EQ(reason, "exited");
        }
    }
    // In a body that runs twice, the second run stops there again.
    TClient client;
    client.Launch(path);
    client.Ok("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", body}});
    client.Ok("configurationDone");
    client.Settle();
    ASSERT_EQ(client.NextStop(), "breakpoint");
    // Setting the same breakpoint again while stopped on it must neither hold the run there nor
    // lose the stop in the second call, which main makes from column 10.
    client.Ok("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", body}});
    client.Ok("continue", {{"threadId", 1}});
    client.Settle();
    ASSERT_EQ(client.NextStop(), "breakpoint");
    EXPECT_EQ(Look(client).frames,
              (std::vector<std::string>{Frame("macro 'a'", 1, 6), Frame("main", 1, 10)}));
}

TEST_F(AdapterTest, LinesAndColumnsFromZeroWhenTheClientCountsSo) {
    const std::string path = Program("z.ds", "&i\n{ai:}a");
    TClient client;
    client.Ok("initialize", {{"linesStartAt1", false}, {"columnsStartAt1", false}});
    client.Ok("launch", {{"program", path}});
    const json set = client.Ok("setBreakpoints", {{"source", {{"path", path}}},
                                                  {"breakpoints", json::array({json{{"line", 1}, {"column", 2}}})}});
    EXPECT_EQ(set["breakpoints"][0]["line"], 1);
    EXPECT_EQ(set["breakpoints"][0]["column"], 2);
    client.Ok("configurationDone");
    client.Settle();
    ASSERT_EQ(client.NextStop(), "breakpoint");
    EXPECT_EQ(Look(client).frames,
              (std::vector<std::string>{Frame("macro 'a'", 1, 2), Frame("main", 1, 5)}));
}

// With noDebug, the breakpoint and stopOnEntry have no effect, and the failing division leads
// straight to "exited" without an "exception" stop. The error is still written to stderr with its
// place.
TEST_F(AdapterTest, RunWithoutDebuggingIgnoresBreakpointsAndReportsTheError) {
    const std::string path = Program("n.ds", "\"a\"&i:&&i/");
    TClient client;
    client.Launch(path, {{"noDebug", true}, {"stopOnEntry", true}});
    client.Ok("setBreakpoints", {{"source", {{"path", path}}}, {"breakpoints", json::array({json{{"line", 1}}})}});
    client.Ok("configurationDone");
    client.Settle();
    json body;
    ASSERT_EQ(client.NextStop(&body), "exited");
    EXPECT_EQ(body["exitCode"], 1);
    EXPECT_EQ(client.Output(), "a1");
    EXPECT_EQ(client.Output("stderr"), path + ":1:10: ERROR: division by zero\n");
    EXPECT_TRUE(client.Next("terminated"));
}

TEST_F(AdapterTest, InputComesFromTheLaunchAndItsEndIsTheEndOfInput) {
    const std::string path = Program("i.ds", "'::'");
    const std::string inputFile = Program("in.txt", "7\n");
    // The same input as text and as a file must give the same run. The program reads once, prints
    // the value twice and then finds no more input.
    for (const json& input : {json{{"input", "7\n"}}, json{{"inputFile", inputFile}}}) {
        TClient client;
        client.Launch(path, input);
        client.Ok("configurationDone");
        client.Settle();
        json body;
        ASSERT_EQ(client.NextStop(&body), "exception");
        EXPECT_EQ(body["text"], "Error reading from stream");
        EXPECT_EQ(client.Output(), "77");
        // Once the run has stopped for good, a step command ends the session just as continue
        // does, with no slice to run.
        client.Ok("next", {{"threadId", 1}});
        ASSERT_EQ(client.NextStop(&body), "exited");
        EXPECT_EQ(body["exitCode"], 255);
    }
}

TEST_F(AdapterTest, StepLimitAndEmptyProgram) {
    TClient limited;
    limited.Launch(Program("l.ds", "&i[]"), {{"maxSteps", 1000}});
    limited.Ok("configurationDone");
    limited.Settle();
    json body;
    ASSERT_EQ(limited.NextStop(&body), "exception");
    EXPECT_EQ(body["text"], "ERROR: step limit reached");
    EXPECT_EQ(Look(limited).machine[3], "steps=1000");

    // The largest step limit there is, as a client may send it.
    TClient unlimited;
    unlimited.Launch(Program("u.ds", "&iii:"), {{"maxSteps", UINT64_MAX}});
    unlimited.Ok("configurationDone");
    unlimited.Settle();
    ASSERT_EQ(unlimited.NextStop(&body), "exited");
    EXPECT_EQ(body["exitCode"], 0);

    TClient empty;
    empty.Launch(Program("e.ds", "\n"), {{"stopOnEntry", true}});
    empty.Ok("configurationDone");
    ASSERT_EQ(empty.NextStop(&body), "exited") << "nothing to stop at";
    EXPECT_EQ(body["exitCode"], 0);
}

TEST_F(AdapterTest, LaunchFailures) {
    const std::string path = Program("f.ds", "&:");
    const std::pair<json, std::string> cases[] = {
        {json::object(), "launch needs a 'program' to run"},
        {{{"program", "-"}}, "the program cannot be read from standard input"},
#ifndef _WIN32
        // Standard input by another name: reading it would take the requests.
        {{{"program", "/dev/stdin"}}, "the program cannot be read from standard input"},
        {{{"program", "/proc/self/fd/0"}}, "the program cannot be read from standard input"},
        {{{"program", path}, {"inputFile", "/dev/stdin"}}, "the input file cannot be standard input"},
#endif
        {{{"program", (_dir / "missing.ds").string()}},
         "Could not load " + (_dir / "missing.ds").string() + ": No such file or directory"},
        {{{"program", path}, {"input", ""}, {"inputFile", path}}, "give 'input' or 'inputFile', not both"},
        {{{"program", path}, {"maxSteps", 0}}, "'maxSteps' must be a positive number"},
        {{{"program", path}, {"maxSteps", -5}}, "'maxSteps' must be a positive number"},
        {{{"program", path}, {"maxSteps", 2.5}}, "bad arguments for 'launch': 'maxSteps' has the wrong type"},
        {{{"program", path}, {"stopOnEntry", "yes"}}, "bad arguments for 'launch': 'stopOnEntry' has the wrong type"},
    };
    for (const auto& [arguments, message] : cases) {
        TClient client;
        client.Ok("initialize");
        const json response = client.Request("launch", arguments);
        EXPECT_FALSE(response["success"]) << arguments.dump();
        EXPECT_EQ(response["message"], message);
    }
}

// Messages of the wrong shape fail or are noticed; the session goes on.
TEST_F(AdapterTest, MalformedMessagesDoNotEndTheSession) {
    std::vector<json> sent;
    TAdapter adapter([&sent](const json& message) { sent.push_back(message); });
    const json messages[] = {
        json::array({1, 2}),
        {{"type", 3}, {"command", "initialize"}},
        {{"type", "event"}, {"event", "stopped"}},
        {{"seq", "one"}, {"type", "request"}, {"command", "threads"}},
        {{"seq", 2}, {"type", "request"}, {"command", 7}},
        {{"seq", 3}, {"type", "request"}, {"command", "setBreakpoints"}, {"arguments", json::array()}},
        {{"seq", 4}, {"type", "request"}, {"command", "variables"}, {"arguments", {{"variablesReference", "x"}}}},
        {{"seq", 5}, {"type", "request"}, {"command", "launch"}, {"arguments", 12}},
    };
    for (const json& message : messages) adapter.Handle(message);
    // What is no request is said to be ignored; what names a command is
    // answered, so the client is not left waiting.
    ASSERT_EQ(sent.size(), 8u) << "one answer or notice to each message";
    for (const size_t notice : {size_t{0}, size_t{2}}) {
        EXPECT_EQ(sent[notice]["event"], "output") << sent[notice].dump();
        EXPECT_EQ(sent[notice]["body"]["category"], "console");
    }
    EXPECT_EQ(sent[0]["body"]["output"], "duostack: a message that is not a JSON object was ignored\n");
    EXPECT_EQ(sent[1]["success"], false);
    EXPECT_EQ(sent[1]["command"], "initialize");
    EXPECT_EQ(sent[3]["request_seq"], 0);
    EXPECT_EQ(sent[3]["success"], true) << "threads needs no seq to be answered";
    for (size_t i = 4; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i]["request_seq"], static_cast<int>(i) - 2);
        EXPECT_EQ(sent[i]["success"], false) << sent[i].dump();
    }
    // A response from the client answers nothing of ours: no word on it.
    adapter.Handle({{"seq", 9}, {"type", "response"}, {"request_seq", 1}, {"success", true}});
    EXPECT_EQ(sent.size(), 8u);
    adapter.Handle({{"seq", 6}, {"type", "request"}, {"command", "disconnect"}});
    EXPECT_TRUE(adapter.Disconnected());
}

// Nesting deeper than a page of frames: the frames come in pages, and the
// callers of a recursion are the invoking characters.
TEST_F(AdapterTest, DeepNestingInPagesAndTallStacksInPages) {
    // r calls itself 1023 times, counting down on stack 1 and leaving two
    // cells a level on stack 0, then divides by zero at the deepest level.
    const std::string path = Program("deep.ds", "|&i,,,,,,,,,,|\n{r&|dt|?r&&i/}r");
    TClient client;
    client.Launch(path);
    client.Ok("configurationDone");
    client.Settle();
    ASSERT_EQ(client.NextStop(), "exception");
    const json all = client.Ok("stackTrace", {{"threadId", 1}});
    // Look cannot be used here, as it expects all frames in one reply.
    ASSERT_EQ(all["stackFrames"].size(), 1000u) << "a page at most when none is asked for";
    const uint64_t total = all["totalFrames"];
    // 1024 running bodies of r, the first call and the 1023 it leads to, plus main.
    EXPECT_EQ(total, 1025u);
    // Starts at frame 1023 of 1025, so only two are left although 20 are asked for; asking past
    // the end is not an error.
    const json page = client.Ok("stackTrace", {{"threadId", 1}, {"startFrame", total - 2}, {"levels", 20}});
    ASSERT_EQ(page["stackFrames"].size(), 2u);
    EXPECT_EQ(page["stackFrames"][0]["name"], "macro 'r'");
    EXPECT_EQ(page["stackFrames"][0]["line"], 2);
    EXPECT_EQ(page["stackFrames"][0]["column"], 9) << "the r that calls itself";
    EXPECT_EQ(page["stackFrames"][1]["name"], "main");
    EXPECT_EQ(page["stackFrames"][1]["column"], 15);
    // A frame's id is its index from the innermost, whichever page it is delivered in.
    EXPECT_EQ(page["stackFrames"][1]["id"], total - 1);

    const json scopes = client.Ok("scopes", {{"frameId", 0}});
    const int64_t cells = scopes["scopes"][0]["indexedVariables"];
    // Two cells for each of the 1024 levels, and the two pushed for the division: 2050.
    EXPECT_EQ(cells, 2 * 1024 + 2);
    const json first = client.Ok("variables", {{"variablesReference", 1}});
    ASSERT_EQ(first["variables"].size(), 1001u);
    // The entry after the first 1000 cells stands for the remaining 1050.
    EXPECT_EQ(first["variables"][1000]["value"], std::to_string(cells - 1000) + " more cells");
    // From index 2048 only two cells are left, so a count of 5 yields two. Their names continue
    // from `start` and do not begin again at 0.
    const json some = client.Ok("variables", {{"variablesReference", 1}, {"filter", "indexed"},
                                              {"start", cells - 2}, {"count", 5}});
    ASSERT_EQ(some["variables"].size(), 2u);
    EXPECT_EQ(some["variables"][0]["name"], std::to_string(cells - 2));
}

// Column 17 is the last a: the accented letter takes two bytes but counts as one column. Stopping
// there means the three definitions have been executed and no body has.
TEST_F(AdapterTest, MacrosScopeShowsEachBody) {
    const std::string path = Program("m.ds", "{a&i:}{\x01\"\xc3\xa9\"}{b}_a");
    TClient client;
    client.Launch(path);
    client.Ok("setBreakpoints",
              {{"source", {{"path", path}}}, {"breakpoints", json::array({json{{"line", 1}, {"column", 17}}})}});
    client.Ok("configurationDone");
    client.Settle();
    ASSERT_EQ(client.NextStop(), "breakpoint");
    const json vars = client.Ok("variables", {{"variablesReference", 4}});
    std::vector<std::string> got;
    for (const json& v : vars["variables"]) got.push_back(v["name"].get<std::string>() + "=" + v["value"].get<std::string>());
    // The macros are listed by character code and not in the order they were defined. A control
    // character is shown as an escape, the body as readable text.
    EXPECT_EQ(got, (std::vector<std::string>{"\\x01=\"\xc3\xa9\"", "a=&i:"}))
        << "'{b}' defines nothing: its body is empty";
}

}  // namespace
}  // namespace duostack
