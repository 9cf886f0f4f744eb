// The platform layer on Linux and other POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "host/platform.h"

namespace duostack {

namespace {

// A descriptor may come in non-blocking mode (the flag belongs to the open
// file, which the parent may share); "not now" must not become "never", so
// wait until it is ready. A closed or failed end wakes the wait too, and the
// retried call then reports it.
bool NotReadyYet(int fd, short events) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd ready{fd, events, 0};
    while (::poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

volatile sig_atomic_t gInterrupted = 0;
// The handler also writes a byte here, so a wait for input that began just
// after the flag was looked at still wakes: a Ctrl-C is never lost in the
// gap between the two.
int gWake[2] = {-1, -1};

void OnInterrupt(int) {
    gInterrupted = 1;
    if (gWake[1] >= 0) {
        const int saved = errno;
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(gWake[1], &byte, 1);
        errno = saved;
    }
}

void DrainWake() {
    if (gWake[0] < 0) return;
    char bytes[64];
    while (::read(gWake[0], bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

void PrepareProcess() {
    ::signal(SIGPIPE, SIG_IGN);
    // A file that reaches its size limit refuses the write the same way.
    ::signal(SIGXFSZ, SIG_IGN);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

TFdSink::TFdSink(int fd) : _fd(fd), _interactive(IsTerminal(fd)) {}

bool TFdSink::Write(const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(_fd, data, size);
        if (n < 0 && (errno == EINTR || NotReadyYet(_fd, POLLOUT))) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

size_t TFdSource::Read(uint8_t* buffer, size_t capacity) {
    for (;;) {
        const ssize_t n = ::read(_fd, buffer, capacity);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR || NotReadyYet(_fd, POLLIN)) continue;
        _error = errno != 0 ? errno : EIO;
        return 0;
    }
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

bool IsBareName(const std::string& name) { return name.find('/') == std::string::npos; }

int OpenForReading(const std::string& directory, const std::string& name) {
    int fd = -1;
    if (name == "-") {
        fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    } else if (!directory.empty() && IsBareName(name)) {
        fd = ::open((directory + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    } else {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return -1;
    struct stat info;
    const int error = ::fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    if (error == 0) return fd;
    ::close(fd);
    errno = error;
    return -1;
}

FILE* OpenForWriting(const std::string& name) { return std::fopen(name.c_str(), "wb"); }

size_t RegularFileSize(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return 0;
    return static_cast<size_t>(info.st_size);
}

void CloseFile(int fd) { ::close(fd); }

bool IsStandardInput(const std::string& path) {
    struct stat named {};
    struct stat input {};
    return ::stat(path.c_str(), &named) == 0 && ::fstat(0, &input) == 0 &&
           named.st_dev == input.st_dev && named.st_ino == input.st_ino;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string ExecutableDirectory(const char* argv0) {
    std::string path;
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) break;
        if (static_cast<size_t>(n) < buffer.size()) {
            path.assign(buffer.data(), static_cast<size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    // Without /proc, the path the process was started by still tells.
    if (path.empty() && argv0 != nullptr) path = argv0;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string HomeDirectory() {
    const char* home = ::getenv("HOME");
    return home != nullptr ? std::string(home) : std::string();
}

size_t DefaultMemoryLimit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<size_t>(pages) / 2 * static_cast<size_t>(pageSize);
}

void CatchInterrupts() {
    if (gWake[0] < 0 && ::pipe2(gWake, O_NONBLOCK | O_CLOEXEC) != 0) gWake[0] = gWake[1] = -1;
    DrainWake();
    gInterrupted = 0;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read waiting for a line returns, so the prompt can
    // drop the line.
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
}

void ReleaseInterrupts() { ::signal(SIGINT, SIG_DFL); }

bool TakeInterrupt() {
    const bool was = gInterrupted != 0;
    gInterrupted = 0;
    DrainWake();
    return was;
}

bool WaitReadable(int fd) {
    for (;;) {
        if (gInterrupted != 0) return false;
        pollfd ready[2] = {{fd, POLLIN, 0}, {gWake[0], POLLIN, 0}};
        const int n = ::poll(ready, gWake[0] >= 0 ? 2 : 1, -1);
        if (n < 0 && errno != EINTR) return true;  // let the read report it
        if (n > 0 && ready[0].revents != 0) return gInterrupted == 0;
    }
}

bool ReadableNow(int fd) {
    pollfd ready{fd, POLLIN, 0};
    // A failed poll reads at once too, and the read reports it.
    return ::poll(&ready, 1, 0) != 0;
}

}  // namespace duostack
