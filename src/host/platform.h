// The little the host needs from the operating system, one unit per system
// behind this interface (platform_posix.cpp, platform_windows.cpp): files
// and standard streams as byte streams over C runtime descriptors, the
// command line, the executable's own directory, Ctrl-C, and memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "console/stream.h"

namespace duostack {

// Called first thing in main: standard streams carry bytes as they are
// (binary mode, UTF-8 on a console), and a closed pipe, or a file past its
// size limit, surfaces as a failed write rather than killing the process.
void PrepareProcess();

// The command line's arguments as UTF-8, the program's name left out.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

class TFdSink final : public TByteSink {
public:
    explicit TFdSink(int fd);
    bool Write(const uint8_t* data, size_t size) override;
    bool IsInteractive() const override { return _interactive; }

private:
    int _fd;
    bool _interactive;
    std::string _pending;  // an unfinished UTF-8 sequence, held for a console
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
    std::string _pending;  // typed at a console, converted, not yet handed out
};

// Whether the descriptor is a terminal (a console on Windows).
bool IsTerminal(int fd);

// What separates the parts of a path.
#ifdef _WIN32
inline constexpr char kPathSeparators[] = "/\\";
#else
inline constexpr char kPathSeparators[] = "/";
#endif

// Whether a source name is looked up beside the executable: one with no
// directory in it (no "/", nor on Windows "\" or a drive letter).
bool IsBareName(const std::string& name);

// `name` opened for reading, in `directory` when that is not "" and the
// name is bare; "-" is a descriptor of its own for standard input. -1 with
// errno telling why not; a directory is EISDIR.
int OpenForReading(const std::string& directory, const std::string& name);
// `name` (UTF-8) created or emptied for writing bytes; null with errno
// telling why not.
FILE* OpenForWriting(const std::string& name);
// The size of a regular file, else 0 (a pipe, a device: unknown).
size_t RegularFileSize(int fd);
void CloseFile(int fd);

// Whether `path` names the file open as standard input, by whatever path
// (/dev/stdin, /proc/self/fd/0, a file the input was redirected from).
bool IsStandardInput(const std::string& path);
// Whether two paths name one file, however spelt; where either cannot be
// looked at, whether they are the same text.
bool SameFile(const std::string& a, const std::string& b);

// The directory holding the running executable, or "" when it cannot be told.
std::string ExecutableDirectory(const char* argv0);

// The user's home directory, or "" without one.
std::string HomeDirectory();

// Half the physical memory (0 when it cannot be told): enough for any sane
// program, and a runaway one meets "out of memory" before the system's OOM
// killer meets it.
size_t DefaultMemoryLimit();

// Writes `text` to standard error as it stands, unbuffered.
void WriteError(const std::string& text);

// While caught, Ctrl-C sets a flag instead of ending the process, and a
// wait for input returns.
void CatchInterrupts();
void ReleaseInterrupts();
// Whether Ctrl-C came since the last call; clears the flag.
bool TakeInterrupt();

// Waits until `fd` can be read: true then (or when waiting failed, so that
// the read reports it), false for a Ctrl-C.
bool WaitReadable(int fd);
// Whether a read of `fd` would return at once.
bool ReadableNow(int fd);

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
