// What the interactive front ends share of the terminal: lines typed at a
// prompt (edited, with history, where the build has libedit and standard
// input is a terminal; read plainly otherwise) and Ctrl-C as a request to
// pause rather than the end of the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "console/stream.h"

namespace duostack {

// Passes bytes on and remembers whether the last one ended a line, so that
// a front end's own lines can start on a line of their own.
class TTrackedSink final : public TByteSink {
public:
    explicit TTrackedSink(TByteSink& to) : _to(to) {}
    bool Write(const uint8_t* data, size_t size) override {
        if (size > 0) _atLineStart = data[size - 1] == '\n';
        return _to.Write(data, size);
    }
    bool IsInteractive() const override { return _to.IsInteractive(); }
    bool AtLineStart() const { return _atLineStart; }
    // Something else (another stream to the same terminal) ended the line.
    void MarkLineStart() { _atLineStart = true; }

private:
    TByteSink& _to;
    bool _atLineStart = true;
};

enum class TLineRead : uint8_t {
    Line,         // a line, its line end left out
    Ended,        // the input ended (Ctrl-D at an empty prompt)
    Interrupted,  // Ctrl-C while waiting: the line typed so far is dropped
};

class TLineInput {
public:
    virtual ~TLineInput() = default;
    // `remember`: the line goes into the history (code and commands do;
    // a program's own input does not).
    virtual TLineRead ReadLine(std::string_view prompt, std::string& line, bool remember) = 0;
    // Whether prompts are shown: on a terminal only, so that output driven
    // through pipes carries no prompt noise.
    virtual bool ShowsPrompts() const = 0;
};

struct TLineInputOptions {
    int promptFd = 1;         // where prompts (and the line being edited) are written
    std::string historyFile;  // "" keeps the history in memory only
};

// A running program's own input at a prompt front end: one line read at
// the "? " prompt, left out of the history, and handed to `feed` with its
// line feed, or the input's end. False when Ctrl-C came instead.
bool FeedProgramLine(TLineInput& input, TFeedSource& feed);

// Reads standard input: with libedit when it is a terminal, the build has
// it and it opens (loaded at the first call), else line by line (with
// prompts written to `promptFd` only when it is a terminal).
std::unique_ptr<TLineInput> OpenLineInput(const TLineInputOptions& options);

// Whether this build edits lines with libedit.
bool HasLineEditing();

// "~/.NAME", or "" without a home directory.
std::string HomeFile(std::string_view name);

// While one lives, SIGINT sets a flag instead of ending the process, and a
// read that waits for a line returns Interrupted.
class TInterruptGuard {
public:
    TInterruptGuard();
    ~TInterruptGuard();
    TInterruptGuard(const TInterruptGuard&) = delete;
    TInterruptGuard& operator=(const TInterruptGuard&) = delete;
};

// Whether Ctrl-C came since the last call; clears the flag.
bool TakeInterrupt();

}  // namespace duostack
