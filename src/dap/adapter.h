// The debug adapter: one program run under an editor's control, spoken to
// in the Debug Adapter Protocol's requests and answering in its responses
// and events. It owns no file descriptor: messages come in through Handle
// and leave through the function it was given, so tests drive it in memory.
//
// The run goes in slices (Advance) while the program runs, so that requests
// that arrive meanwhile, a pause among them, are handled between two slices.
// Every stop it reports is a pause of the engine's TRun at an instruction
// boundary, and every place is the command line's LINE:COLUMN.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/run.h"

namespace duostack {

class TAdapter {
public:
    using TSend = std::function<void(const nlohmann::json& message)>;

    explicit TAdapter(TSend send);
    ~TAdapter();
    TAdapter(const TAdapter&) = delete;
    TAdapter& operator=(const TAdapter&) = delete;

    // One message from the client; requests are answered at once, and a
    // request that starts the program only sets it going (see Advance).
    void Handle(const nlohmann::json& message);
    // Tells the client of something wrong with what it sent that no response
    // can answer: an output event.
    void Notice(const std::string& text);
    // Whether the program is running: the caller calls Advance until it is
    // not, handling any requests that arrive in between.
    bool Running() const { return _running; }
    // Runs one slice (about kSliceTime) and reports the stop it may reach.
    void Advance();
    // The client disconnected: nothing more is to be said or done.
    bool Disconnected() const { return _disconnected; }

    // Steps a slice starts with; it then grows or shrinks to take about
    // kSliceTime, which bounds how long a pause waits.
    static constexpr uint64_t kFirstSlice = 1 << 14;
    static constexpr std::chrono::milliseconds kSliceTime{10};

private:
    class TSession;

    void Respond(const nlohmann::json& request, nlohmann::json body = nlohmann::json::object());
    void Fail(const nlohmann::json& request, const std::string& message);
    void Event(const char* name, nlohmann::json body = nlohmann::json::object());

    void Initialize(const nlohmann::json& request);
    void Launch(const nlohmann::json& request);
    void SetBreakpoints(const nlohmann::json& request);
    void BreakpointLocations(const nlohmann::json& request);
    void StackTrace(const nlohmann::json& request);
    void Scopes(const nlohmann::json& request);
    void Variables(const nlohmann::json& request);
    void ExceptionInfo(const nlohmann::json& request);
    // continue, next, stepIn, stepOut.
    void Go(const nlohmann::json& request, const std::string& command);
    // stepBack, reverseContinue: exact, from snapshots and replays.
    void GoBack(const nlohmann::json& request, const std::string& command);
    void Evaluate(const nlohmann::json& request);

    // Starts the run once the program is launched and configured.
    void Start();
    // Sends what the program wrote since the last call as an output event.
    void SendOutput();
    // Reports where a slice or a step ended. `reason` names a pause that is
    // not a breakpoint's.
    void Report(TRunStatus status, const char* reason);
    void Stopped(const char* reason, const std::string& text = {});
    void Exit();
    // Lines and columns as the client counts them, and back.
    int64_t ClientLine(int64_t line) const { return line - (_linesFrom1 ? 0 : 1); }
    int64_t ClientColumn(int64_t column) const { return column - (_columnsFrom1 ? 0 : 1); }
    int64_t OurLine(int64_t line) const { return line + (_linesFrom1 ? 0 : 1); }
    int64_t OurColumn(int64_t column) const { return column + (_columnsFrom1 ? 0 : 1); }

    TSend _send;
    int64_t _seq = 1;
    bool _linesFrom1 = true;
    bool _columnsFrom1 = true;

    std::unique_ptr<TSession> _session;
    bool _stopOnEntry = false;
    bool _configured = false;  // configurationDone arrived
    bool _started = false;
    bool _running = false;
    bool _pauseAsked = false;
    bool _exited = false;
    bool _disconnected = false;
    int _exitCode = 0;  // as the command line would end, once the run is over
    uint64_t _slice = kFirstSlice;
    int64_t _breakpointIds = 1;
};

}  // namespace duostack
