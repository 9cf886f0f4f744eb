// The engine's face to the playground's worker: a plain C API over one
// session (a program, its machine, its run, its input feed and its output).
// JavaScript passes bytes through the module's heap and reads the state as
// JSON; every call returns at once, so the worker decides how long a slice
// runs and when a pause is honoured.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/stream.h"
#include "console/text.h"
#include "engine/check.h"
#include "engine/console_lines.h"
#include "engine/machine.h"
#include "engine/run.h"
#include "engine/source.h"

namespace duostack {

namespace {

// The run's own memory limit stays well below what the module may grow to,
// so a runaway program meets "out of memory" and not a trap.
constexpr size_t kMemoryLimit = 512u << 20;
constexpr size_t kMaxLineLength = 16u << 20;
// The innermost call frames the state lists.
constexpr size_t kMaxFrames = 64;

// The program's code from its text by the command line's rule: every byte
// but 0, 10 and 13 is an instruction.
std::shared_ptr<TCodeBuffer> LoadProgram(const uint8_t* text, size_t size) {
    auto code = std::make_shared<TCodeBuffer>();
    LoadCode(std::string_view(reinterpret_cast<const char*>(text), size), *code);
    return code;
}

// Keeps the program's output twice: as written (what --plain prints) and as
// the console shows it without --plain, where each line feed leaves as 13 10.
class TOutputSink final : public TByteSink {
public:
    bool Write(const uint8_t* data, size_t size) override {
        const char* bytes = reinterpret_cast<const char*>(data);
        plain.append(bytes, size);
        // Sized once, then one pass: output at volume is most of what some
        // programs do.
        const size_t feeds = static_cast<size_t>(std::count(bytes, bytes + size, 10));
        const size_t at = transcript.size();
        transcript.resize(at + size + feeds);
        char* out = transcript.data() + at;
        for (size_t i = 0; i < size; ++i) {
            if (bytes[i] == 10) *out++ = 13;
            *out++ = bytes[i];
        }
        return true;
    }
    std::string plain;
    std::string transcript;
};

// The lines the command line prints around a run, into the transcript only.
class TTranscriptSink final : public TByteSink {
public:
    explicit TTranscriptSink(std::string& bytes) : _bytes(bytes) {}
    bool Write(const uint8_t* data, size_t size) override {
        _bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    }

private:
    std::string& _bytes;
};

class TJson {
public:
    TJson& Key(const char* key) {
        Separate();
        _out += '"';
        _out += key;
        _out += "\":";
        _fresh = true;
        return *this;
    }
    TJson& Number(double value) {
        Separate();
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.17g", value);
        _out += buffer;
        return *this;
    }
    TJson& Bool(bool value) {
        Separate();
        _out += value ? "true" : "false";
        return *this;
    }
    // Only for ASCII texts this file makes itself, and UTF-8 from the engine.
    TJson& String(std::string_view text) {
        Separate();
        _out += '"';
        for (const char c : text) {
            const auto byte = static_cast<uint8_t>(c);
            if (c == '"' || c == '\\') {
                _out += '\\';
                _out += c;
            } else if (byte < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
                _out += buffer;
            } else {
                _out += c;
            }
        }
        _out += '"';
        return *this;
    }
    TJson& Open(char bracket) {
        Separate();
        _out += bracket;
        _fresh = true;
        return *this;
    }
    TJson& Close(char bracket) {
        _out += bracket;
        _fresh = false;
        return *this;
    }
    // Text that is already JSON.
    TJson& Raw(std::string_view json) {
        Separate();
        _out += json;
        return *this;
    }
    const char* Finish() { return _out.c_str(); }
    void Reset() {
        _out.clear();
        _fresh = true;
    }

private:
    void Separate() {
        if (!_fresh) _out += ',';
        _fresh = false;
    }
    std::string _out;
    bool _fresh = true;
};

class TSession {
public:
    TSession(std::shared_ptr<TCodeBuffer> program, std::string_view name,
             const TRunOptions& options)
        : _program(std::move(program)),
          _machine(TMachineOptions{kMemoryLimit}),
          _console(_input, _output,
                   TConsoleOptions{.expandLineFeeds = false, .maxLineLength = kMaxLineLength}),
          _linesSink(_output.transcript),
          _lines(_noInput, _linesSink, TConsoleOptions{.expandLineFeeds = true}),
          _run(_machine, _console, _program, options) {
        _lines.PrintLine(AnnouncementLine(BytesToText(name)));
        _lines.PrintLine(u"");
    }

    TRunStatus Resume(uint64_t budget) {
        const TRunStatus status = _run.Resume(budget);
        _console.Flush();
        if ((status == TRunStatus::Ended || status == TRunStatus::Stopped) && !_closed) {
            _closed = true;
            Close(status);
        }
        return status;
    }

    TFeedSource& Input() { return _input; }
    TConsole& Console() { return _console; }
    TRun& Run() { return _run; }
    TOutputSink& Output() { return _output; }
    const TCodeBuffer& Program() const { return *_program; }

    const char* State(int64_t maxCells);

    // Snapshots of the run, for stepping back: only between slices that
    // did not end it and do not wait in the middle of a line.
    int Save() {
        if (_closed || _run.Status() == TRunStatus::WaitingForInput) return -1;
        _console.Flush();
        _snapshots.push_back(std::make_unique<TRun::TSnapshot>(_run.Save()));
        return static_cast<int>(_snapshots.size() - 1);
    }
    const TRun::TSnapshot* Snapshot(int id) const {
        return id >= 0 && static_cast<size_t>(id) < _snapshots.size() ? _snapshots[id].get()
                                                                      : nullptr;
    }
    void Drop(int id) {
        if (Snapshot(id) != nullptr) _snapshots[id].reset();
    }
    // Back to a snapshot, with the output so far dropped and the input
    // empty: the worker hands on the input from where the run had read it.
    bool Restore(int id) {
        const TRun::TSnapshot* snapshot = Snapshot(id);
        if (snapshot == nullptr || !_run.Restore(*snapshot)) return false;
        _console.Flush();
        _output.plain.clear();
        _output.transcript.clear();
        _console.ForgetInput();
        _input.Reset();
        _closed = false;
        return true;
    }
    // Where the run stands in its input: bytes of it the program has read.
    uint64_t InputRead() const { return _input.Taken() - _console.InputAhead(); }

private:
    // What the command line prints after the run, before it waits at its
    // prompt. A stream error prints nothing more on the console.
    void Close(TRunStatus status) {
        if (status == TRunStatus::Ended) {
            _lines.PrintLine(u"");
            _lines.PrintLine(u"");
            _lines.PrintLine(kCompletionLine);
        } else {
            const TStop stop = _run.Result().stop;
            if (stop == TStop::InputEnded || stop == TStop::OutputFailed) return;
            DumpCode(_lines, _run.Result().where);
            _lines.PrintLine(StopMessage(_run.Result()));
        }
        _lines.WriteText(kPausePrompt);
        _lines.Flush();
    }

    void Stack(const TCellStack& stack, int64_t maxCells);
    // A position in the program, or -1 for one in other code.
    int64_t InProgram(const TCodeView& code, int64_t position) const {
        return code.root == _program.get() ? code.offset + position : -1;
    }

    std::shared_ptr<TCodeBuffer> _program;
    TMachine _machine;
    TFeedSource _input;
    TOutputSink _output;
    TConsole _console;
    TStringSource _noInput;
    TTranscriptSink _linesSink;
    TConsole _lines;
    TRun _run;
    bool _closed = false;
    TJson _json;
    std::vector<std::unique_ptr<TRun::TSnapshot>> _snapshots;
};

void TSession::Stack(const TCellStack& stack, int64_t maxCells) {
    _json.Open('{').Key("count").Number(static_cast<double>(stack.Count()));
    _json.Key("top").Open('[');
    const int64_t shown = stack.Count() < maxCells ? stack.Count() : maxCells;
    for (int64_t i = 0; i < shown; ++i) _json.Number(stack.At(stack.Count() - 1 - i));
    _json.Close(']').Close('}');
}

const char* TSession::State(int64_t maxCells) {
    const TRun& run = _run;
    const TMachine& m = run.Machine();
    _json.Reset();
    _json.Open('{');
    _json.Key("status").String(NameOf(run.Status()));
    _json.Key("steps").Number(static_cast<double>(run.Steps()));
    _json.Key("position").Number(static_cast<double>(run.Position()));
    _json.Key("programPosition").Number(static_cast<double>(run.ProgramPosition()));
    _json.Key("macro").Number(run.Macro());
    // The macro the step just taken defined, if it did.
    _json.Key("defined").Number(run.LastDefinition().step == run.Steps()
                                    ? run.LastDefinition().name
                                    : -1);
    _json.Key("code").Open('[');
    _json.Number(static_cast<double>(InProgram(run.Code(), 0)));
    _json.Number(static_cast<double>(run.Code().length));
    _json.Close(']');
    _json.Key("depth").Number(static_cast<double>(run.Depth()));
    _json.Key("breakReason").String(NameOf(run.BreakReason()));
    _json.Key("mode").Number(m.Mode());
    _json.Key("skip").Bool(m.SkipNext());
    _json.Key("raw").Bool(m.RawNext());
    _json.Key("stack0");
    Stack(m.Stack0(), maxCells);
    _json.Key("stack1");
    Stack(m.Stack1(), maxCells);

    // The innermost callers, outermost first: the invoking character as a
    // place in the program. Nesting may go a million deep; the rest are
    // counted only.
    const std::span<const TFrame> frames = run.Frames();
    const size_t shown = frames.size() < kMaxFrames ? frames.size() : kMaxFrames;
    _json.Key("framesOmitted").Number(static_cast<double>(frames.size() - shown));
    _json.Key("frames").Open('[');
    for (const TFrame& frame : frames.subspan(frames.size() - shown)) {
        int64_t at = frame.position;
        if (frame.macro != kMainProgram) {
            at = InProgram(m.Macros().Entry(static_cast<uint8_t>(frame.macro)), frame.position);
        }
        _json.Open('{').Key("position").Number(static_cast<double>(at));
        _json.Key("caller").Number(frame.macro).Key("invoker").Number(frame.invoker);
        _json.Close('}');
    }
    _json.Close(']');

    // Each macro body as a stretch of the program.
    _json.Key("macros").Open('[');
    for (int c = 0; c < 256; ++c) {
        const TCodeView& body = m.Macros().Entry(static_cast<uint8_t>(c));
        if (body.length == 0) continue;
        _json.Open('[').Number(c).Number(static_cast<double>(InProgram(body, 0)));
        _json.Number(static_cast<double>(body.length)).Close(']');
    }
    _json.Close(']');

    if (run.Status() == TRunStatus::Stopped) {
        const TRunResult& r = run.Result();
        _json.Key("stop").Open('{');
        _json.Key("kind").String(NameOf(r.stop));
        _json.Key("message").String(TextToUtf8(StopMessage(r)));
        _json.Key("programPosition").Number(static_cast<double>(InProgram(r.where, r.position)));
        _json.Key("position").Number(static_cast<double>(r.position));
        _json.Key("macro").Number(r.macro);
        _json.Key("code").Open('[');
        _json.Number(static_cast<double>(InProgram(r.where, 0)));
        _json.Number(static_cast<double>(r.where.length)).Close(']');
        _json.Close('}');
    }
    _json.Close('}');
    return _json.Finish();
}

std::unique_ptr<TSession> gSession;
TJson gCheck;
TRunOptions gOptions;

}  // namespace

}  // namespace duostack

using namespace duostack;

extern "C" {

// Starts a session on the program text (UTF-8, line breaks and all); `name`
// is what the transcript announces. Returns the number of instructions.
EMSCRIPTEN_KEEPALIVE double ds_load(const uint8_t* text, size_t size, const uint8_t* name,
                                    size_t nameSize) {
    gSession.reset();
    gSession = std::make_unique<TSession>(
        LoadProgram(text, size), std::string_view(reinterpret_cast<const char*>(name), nameSize),
        gOptions);
    return static_cast<double>(gSession->Program().Length());
}

// Runs at most `budget` steps (a negative budget: no limit). Returns the
// TRunStatus as a number; -1 without a session.
EMSCRIPTEN_KEEPALIVE int ds_resume(double budget) {
    if (!gSession) return -1;
    const uint64_t steps = budget < 0 ? kNoBudget : static_cast<uint64_t>(budget);
    return static_cast<int>(gSession->Resume(steps));
}

// For tests: how the sessions loaded from now on run. `tier` 0 is the
// step-at-a-time loop, 1 the fast loop alone, 2 the fast loop with hot
// loops compiled to WebAssembly, after `after` back jumps (negative: by
// heat, as the page runs).
EMSCRIPTEN_KEEPALIVE void ds_set_tier(int tier, int after) {
    gOptions = TRunOptions{};
    gOptions.compiled = tier >= 1;
    gOptions.native = tier >= 2;
    gOptions.nativeAfter = after < 0 ? kNativeByHeat : static_cast<uint32_t>(after);
}

// For tests, after ds_set_tier: the nesting limit of the sessions loaded
// from now on.
EMSCRIPTEN_KEEPALIVE void ds_set_max_depth(double depth) {
    gOptions.maxDepth = static_cast<uint64_t>(depth);
}

// Loops compiled to WebAssembly, and entries into them, in this session.
EMSCRIPTEN_KEEPALIVE double ds_loop_compiles() {
    return gSession ? static_cast<double>(gSession->Run().NativeCompiles()) : 0;
}
EMSCRIPTEN_KEEPALIVE double ds_loop_entries() {
    return gSession ? static_cast<double>(gSession->Run().NativeEntries()) : 0;
}

EMSCRIPTEN_KEEPALIVE double ds_steps() {
    return gSession ? static_cast<double>(gSession->Run().Steps()) : 0;
}

EMSCRIPTEN_KEEPALIVE void ds_supply(const uint8_t* bytes, size_t size) {
    if (gSession) {
        gSession->Input().Supply(std::string_view(reinterpret_cast<const char*>(bytes), size));
    }
}

// A line typed while the program runs, in the transcript as a terminal
// echoes it (each line feed as 13 10); the program's output is all there
// before it, since a resume ends with the console flushed.
EMSCRIPTEN_KEEPALIVE void ds_echo(const uint8_t* bytes, size_t size) {
    if (!gSession) return;
    std::string& transcript = gSession->Output().transcript;
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] == 10) transcript.push_back(13);
        transcript.push_back(static_cast<char>(bytes[i]));
    }
}

EMSCRIPTEN_KEEPALIVE void ds_end_input() {
    if (gSession) gSession->Input().End();
}

// `kind` and `value` are a TBreakCondition: 0 always, 1 when the active
// stack's top equals `value`, 2 once the step count is at least `value`.
EMSCRIPTEN_KEEPALIVE int ds_set_breakpoint(double position, int on, int kind, double value) {
    if (!gSession || kind < 0 || kind > 2) return 0;
    const TBreakCondition condition{static_cast<TBreakCondition::TKind>(kind),
                                    static_cast<uint64_t>(value < 0 ? 0 : value)};
    return gSession->Run().SetBreakpoint(static_cast<int64_t>(position), on != 0, condition);
}

// Single steps show a skipped instruction before they pass it.
EMSCRIPTEN_KEEPALIVE void ds_pause_before_skips(int on) {
    if (gSession) gSession->Run().PauseBeforeSkips(on != 0);
}

// A snapshot of the run as it stands: its id, or -1 where none can be taken.
EMSCRIPTEN_KEEPALIVE int ds_snapshot() { return gSession ? gSession->Save() : -1; }

EMSCRIPTEN_KEEPALIVE double ds_snapshot_bytes(int id) {
    const TRun::TSnapshot* snapshot = gSession ? gSession->Snapshot(id) : nullptr;
    return snapshot != nullptr ? static_cast<double>(snapshot->Bytes()) : 0;
}

EMSCRIPTEN_KEEPALIVE void ds_drop_snapshot(int id) {
    if (gSession) gSession->Drop(id);
}

// 1 when the run is back at the snapshot; its input is then empty.
EMSCRIPTEN_KEEPALIVE int ds_restore(int id) { return gSession && gSession->Restore(id); }

EMSCRIPTEN_KEEPALIVE double ds_input_read() {
    return gSession ? static_cast<double>(gSession->InputRead()) : 0;
}

EMSCRIPTEN_KEEPALIVE void ds_clear_breakpoints() {
    if (gSession) gSession->Run().ClearBreakpoints();
}

EMSCRIPTEN_KEEPALIVE void ds_break_on_define(int name, int on) {
    if (gSession) gSession->Run().BreakOnDefine(static_cast<uint8_t>(name), on != 0);
}

// Pause once the call depth is back to `depth` or less; negative clears it.
EMSCRIPTEN_KEEPALIVE void ds_pause_at_depth(double depth) {
    if (gSession) {
        gSession->Run().PauseAtDepth(depth < 0 ? kNoBudget : static_cast<uint64_t>(depth));
    }
}

// The state as JSON, valid until the next call; at most `maxCells` cells of
// each stack, from the top.
EMSCRIPTEN_KEEPALIVE const char* ds_state(int maxCells) {
    return gSession ? gSession->State(maxCells) : "null";
}

// Output written since the last ds_take_output: 0 the bytes as written, 1
// the console transcript.
EMSCRIPTEN_KEEPALIVE const char* ds_output_data(int which) {
    if (!gSession) return "";
    return which == 0 ? gSession->Output().plain.data() : gSession->Output().transcript.data();
}

EMSCRIPTEN_KEEPALIVE size_t ds_output_size(int which) {
    if (!gSession) return 0;
    return which == 0 ? gSession->Output().plain.size() : gSession->Output().transcript.size();
}

EMSCRIPTEN_KEEPALIVE void ds_take_output() {
    if (!gSession) return;
    gSession->Output().plain.clear();
    gSession->Output().transcript.clear();
}

// The editor's view of a program text without running it, as instruction
// positions: the number of instructions; the unmatched pairs as --check
// finds them; the pairs that do match, read the way --check reads (a body's
// brackets within the body, quoted text as text); the stretches of quoted
// text; and the names of the macro definitions.
EMSCRIPTEN_KEEPALIVE const char* ds_check(const uint8_t* text, size_t size) {
    const std::shared_ptr<TCodeBuffer> program = LoadProgram(text, size);
    gCheck.Reset();
    gCheck.Open('{').Key("length").Number(static_cast<double>(program->Length()));
    gCheck.Key("unmatched").Open('[');
    for (const TUnmatched& u : FindUnmatched(*program)) {
        gCheck.Number(static_cast<double>(u.position));
    }
    gCheck.Close(']');

    std::string pairs, texts, names;
    auto add = [](std::string& out, int64_t a, int64_t b) {
        out += std::to_string(a);
        out += ',';
        if (b >= 0) {
            out += std::to_string(b);
            out += ',';
        }
    };
    WalkPairs(*program, [&](const TPairing& pairing) {
        // A "}" outside a definition has no partner that means anything.
        if (pairing.partner < 0 || pairing.character == '}') return;
        add(pairs, pairing.position, pairing.partner);
        if (pairing.character == '"') add(texts, pairing.position, pairing.partner);
        if (pairing.character == '{' && pairing.partner > pairing.position + 1) {
            add(names, pairing.position + 1, -1);
        }
    });
    auto emit = [](TJson& json, const char* key, std::string& numbers) {
        if (!numbers.empty()) numbers.pop_back();
        json.Key(key).Raw("[" + numbers + "]");
    };
    emit(gCheck, "pairs", pairs);
    emit(gCheck, "texts", texts);
    emit(gCheck, "names", names);
    gCheck.Close('}');
    return gCheck.Finish();
}

}  // extern "C"
