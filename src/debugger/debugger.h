// duostack --debug: a debugger in the terminal. It reads commands (step,
// next, finish, continue, run N, break, watch, ...) and runs the program on
// TRun's checked loop, so every pause, position and step count it shows is
// the step-at-a-time loop's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "engine/run.h"
#include "host/cli.h"
#include "host/loader.h"
#include "host/source_map.h"
#include "host/terminal.h"

namespace duostack {

struct TDebuggerOptions {
    uint64_t maxSteps = 0;     // an error stop after this many steps; 0: none
    size_t memoryLimit = 0;    // the machine's; 0: none
    size_t maxLineLength = 0;  // of the program's input lines; 0: none
    // Start the debugger's lines on a line of their own when the program's
    // output left one unfinished (both on one terminal).
    bool separateLines = false;
};

class TDebugger {
public:
    // The program writes to `programOut`; the debugger's own lines go to
    // `messages`; commands, and the program's input lines when it reads,
    // come from `input`.
    TDebugger(TSourceText source, TLineInput& input, TTrackedSink& programOut,
              TByteSink& messages, const TDebuggerOptions& options);
    ~TDebugger();
    TDebugger(const TDebugger&) = delete;
    TDebugger& operator=(const TDebugger&) = delete;

    // Says what is debugged and where the run stands, then reads and runs
    // commands until "quit" or the end of the input.
    void Loop();
    // Runs one command line; false when it asks to leave.
    bool Execute(std::string_view command);

    const TRun& Run() const { return *_run; }
    const TCodeBuffer& Program() const { return *_program; }

private:
    class TWatcher;
    struct TBreakpoint {
        int number;
        bool onCharacter;
        bool temporary;  // deleted when first hit
        int64_t position;  // of the program, when not on a character
        uint8_t character;
    };

    void Start();
    void Say(std::string_view text);
    // Runs at most `budget` steps (or to a pause), then tells why it stopped
    // and where the run stands. A pause at a depth (PauseAtDepth) where
    // `far` says false is passed, the pause set again.
    void Go(uint64_t budget, const std::function<bool()>& far = {});
    void Until(std::string_view argument);
    void List(std::string_view argument, bool more);
    void Help(std::string_view argument);
    // The program position a LINE or LINE:COLUMN argument asks for, moved to
    // code that can run, said so; -1, with why, when there is none.
    int64_t PlaceArgument(std::string_view argument, std::string_view command);
    void Report(TRunStatus status, bool interrupted);
    bool Finished() const;
    void ShowWhere();
    void ShowFrames();
    void ShowMacros();
    void ShowInfo();
    void Break(std::string_view argument, bool temporary);
    void Delete(std::string_view argument);
    void Watch(std::string_view argument, bool on);
    void ApplyBreakpoints();
    // "LINE:COLUMN" of a program position.
    std::string Place(int64_t position) const;
    // A macro body's stretch of the program, or -1s.
    std::pair<int64_t, int64_t> Body(TMacroId macro) const;
    std::string BreakpointText(const TBreakpoint& breakpoint) const;

    const TSourceText _source;
    std::shared_ptr<const TCodeBuffer> _program;
    std::unique_ptr<TLineIndex> _index;
    TLineInput& _input;
    TTrackedSink& _programOut;
    TByteSink& _messages;
    const TDebuggerOptions _options;

    std::unique_ptr<TMachine> _machine;
    std::unique_ptr<TFeedSource> _feed;
    std::unique_ptr<TConsole> _console;
    std::unique_ptr<TWatcher> _watcher;
    std::unique_ptr<TRun> _run;

    std::vector<TBreakpoint> _breakpoints;
    int _nextBreakpoint = 1;
    std::array<bool, 256> _watched{};
    std::string _lastCommand;
    int64_t _listNext = 0;    // the line a repeated list starts at
    uint64_t _listAt = 0;     // the step count when it listed
    int64_t _untilPosition = -1;  // where "until" runs to, while it does
};

// The whole of `duostack --debug`; returns the exit status.
int DebuggerMain(const TCliOptions& options, const char* argv0);

}  // namespace duostack
