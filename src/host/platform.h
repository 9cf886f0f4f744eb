// The little the host needs from the operating system: file descriptors as
// byte streams, the executable's own directory, and signal set-up.
#pragma once

#include <string>

#include "console/stream.h"

namespace duostack {

class TFdSink final : public TByteSink {
public:
    explicit TFdSink(int fd);
    bool Write(const uint8_t* data, size_t size) override;
    bool IsInteractive() const override { return _interactive; }

private:
    int _fd;
    bool _interactive;
};

class TFdSource final : public TByteSource {
public:
    explicit TFdSource(int fd) : _fd(fd) {}
    // 0 at the end of input and on a read error alike.
    size_t Read(uint8_t* buffer, size_t capacity) override;
    bool Failed() const { return _error != 0; }
    int Error() const { return _error; }  // errno of the read that failed

private:
    int _fd;
    int _error = 0;
};

// Whether `path` names the file open as standard input, by whatever path
// (/dev/stdin, /proc/self/fd/0, a file the input was redirected from).
bool IsStandardInput(const std::string& path);

// The directory holding the running executable, or "" when it cannot be told.
std::string ExecutableDirectory(const char* argv0);

// A closed pipe, or a file past its size limit, must surface as a failed
// write, not kill the process.
void IgnoreBrokenPipe();

// Half the physical memory (0 when it cannot be told): enough for any sane
// program, and a runaway one meets "out of memory" before the system's OOM
// killer meets it.
size_t DefaultMemoryLimit();

// Writes `text` to standard error as it stands, unbuffered.
void WriteError(const std::string& text);

// Memory running out must end in a reported stop, never an abort. Throwing
// std::bad_alloc needs a little memory of its own, which a process started
// near its address-space limit may not have: this holds some back, and the
// first allocation that fails gives it up as it throws. False when not even
// that could be had. A front end that goes on after running out holds some
// back again.
bool HoldBackMemory();
// "duostack: ERROR: out of memory" on standard error, without allocating.
void WriteOutOfMemory();

}  // namespace duostack
