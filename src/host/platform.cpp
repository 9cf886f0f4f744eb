#include "host/platform.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <vector>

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

}  // namespace

TFdSink::TFdSink(int fd) : _fd(fd), _interactive(isatty(fd) == 1) {}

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

bool IsStandardInput(const std::string& path) {
    struct stat named {};
    struct stat input {};
    return ::stat(path.c_str(), &named) == 0 && ::fstat(0, &input) == 0 &&
           named.st_dev == input.st_dev && named.st_ino == input.st_ino;
}

void IgnoreBrokenPipe() {
    ::signal(SIGPIPE, SIG_IGN);
    // A file that reaches its size limit refuses the write the same way.
    ::signal(SIGXFSZ, SIG_IGN);
}

size_t DefaultMemoryLimit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<size_t>(pages) / 2 * static_cast<size_t>(pageSize);
}

void WriteError(const std::string& text) {
    TFdSink sink(2);
    sink.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

namespace {

void* gHeldBack = nullptr;

// The new handler: the failed allocation still fails, but its exception is
// made from the memory given up.
void GiveBackAndThrow() {
    std::free(gHeldBack);
    gHeldBack = nullptr;
    throw std::bad_alloc();
}

}  // namespace

bool HoldBackMemory() {
    if (gHeldBack == nullptr) gHeldBack = std::malloc(16 * 1024);
    std::set_new_handler(GiveBackAndThrow);
    return gHeldBack != nullptr;
}

void WriteOutOfMemory() {
    static const char kLine[] = "duostack: ERROR: out of memory\n";
    TFdSink sink(2);
    sink.Write(reinterpret_cast<const uint8_t*>(kLine), sizeof kLine - 1);
}

}  // namespace duostack
