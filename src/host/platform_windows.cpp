// The platform layer on Windows: UTF-8 names through the wide-character
// API, standard streams in binary mode (a console gets wide writes), and
// Ctrl-C through a console control handler.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "host/platform.h"

namespace duostack {

namespace {

std::wstring Widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

std::string Narrow(const wchar_t* text, size_t length) {
    if (length == 0) return std::string();
    const int size = static_cast<int>(length);
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, size, out.data(), n, nullptr, nullptr);
    return out;
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

// The length of the part of `bytes` that ends on a whole UTF-8 sequence;
// the rest waits for the write that completes it.
size_t WholeSequences(const std::string& bytes) {
    const size_t n = bytes.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<uint8_t>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? n - back : n;
    }
    return n;
}

// What the C runtime's errno would say for a failed Win32 call on a path.
int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: return EACCES;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        default: return ENOENT;
    }
}

// A name that is not there: ENOTDIR where a part of its directory is a file,
// as Linux tells it.
int MissingErrno(const std::wstring& path, DWORD error) {
    if (error != ERROR_PATH_NOT_FOUND && error != ERROR_DIRECTORY && error != ERROR_INVALID_NAME) {
        return ErrnoOf(error);
    }
    std::wstring parent = path;
    for (;;) {
        const size_t cut = parent.find_last_of(L"/\\");
        if (cut == std::wstring::npos || cut == 0) return ENOENT;
        parent.resize(cut);
        const DWORD attributes = ::GetFileAttributesW(parent.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ENOENT : ENOTDIR;
        }
    }
}

bool FileIdentity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &info) != 0;
}

bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE handle = ::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool ok = FileIdentity(handle, info);
    ::CloseHandle(handle);
    return ok;
}

bool SameIdentity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

std::atomic<bool> gInterrupted{false};
// Set with the flag, so that a wait for input wakes for it.
HANDLE gWake = nullptr;

// Runs on a thread of its own, which the system starts for the event.
BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    gInterrupted = true;
    if (gWake != nullptr) ::SetEvent(gWake);
    return TRUE;
}

// Whether a pipe has bytes, or has ended (which a read reports at once).
bool PipeReady(HANDLE handle) {
    DWORD available = 0;
    return ::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) == 0 ||
           available > 0;
}

}  // namespace

void PrepareProcess() {
    // Bytes as they are: no line-end translation, no Ctrl-Z as the end.
    for (int fd = 0; fd <= 2; ++fd) ::_setmode(fd, _O_BINARY);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    // argv comes in the system's code page, which may not hold every
    // character of a name: the wide command line holds them all.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(Narrow(wide[i], std::wcslen(wide[i])));
    ::LocalFree(wide);
    return args;
}

TFdSink::TFdSink(int fd) : _fd(fd), _interactive(IsTerminal(fd)) {}

bool TFdSink::Write(const uint8_t* data, size_t size) {
    if (_interactive) {
        // A console takes UTF-16 whatever its code page.
        _pending.append(reinterpret_cast<const char*>(data), size);
        const size_t whole = WholeSequences(_pending);
        const std::wstring wide = Widen(_pending.substr(0, whole));
        _pending.erase(0, whole);
        const HANDLE handle = HandleOf(_fd);
        for (size_t at = 0; at < wide.size();) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - at, 16384));
            if (::WriteConsoleW(handle, wide.data() + at, chunk, &written, nullptr) == 0 ||
                written == 0) {
                return false;
            }
            at += written;
        }
        return true;
    }
    while (size > 0) {
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(size, 1u << 30));
        const int n = ::_write(_fd, data, chunk);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

size_t TFdSource::Read(uint8_t* buffer, size_t capacity) {
    const HANDLE handle = HandleOf(_fd);
    if (IsConsole(handle)) {
        // Typed lines come as UTF-16, with "\r\n" at their end; Linux hands
        // a program UTF-8 and "\n". A line that starts with Ctrl-Z ends the
        // input, as Ctrl-D does there. A Ctrl-C ends the read with nothing
        // (the caller asks TakeInterrupt).
        while (_pending.empty()) {
            wchar_t wide[4097];
            DWORD got = 0;
            const BOOL ok = ::ReadConsoleW(handle, wide, 4096, &got, nullptr);
            const DWORD error = ok != 0 ? ERROR_SUCCESS : ::GetLastError();
            if (ok == 0 || got == 0) {
                // The control handler runs on a thread of its own, maybe
                // only after the read it cut short has returned.
                if (gWake != nullptr) ::WaitForSingleObject(gWake, 100);
                if (gInterrupted) return 0;
                if (error == ERROR_OPERATION_ABORTED) continue;
                if (ok == 0) _error = EIO;
                return 0;
            }
            // A pair of surrogates is never split between two conversions.
            DWORD more = 0;
            if (got == 4096 && wide[4095] >= 0xD800 && wide[4095] < 0xDC00 &&
                ::ReadConsoleW(handle, wide + 4096, 1, &more, nullptr) != 0) {
                got += more;
            }
            if (wide[0] == 0x1A) return 0;
            _pending = Narrow(wide, got);
            for (size_t at; (at = _pending.find("\r\n")) != std::string::npos;) _pending.erase(at, 1);
        }
        const size_t n = std::min(capacity, _pending.size());
        std::memcpy(buffer, _pending.data(), n);
        _pending.erase(0, n);
        return n;
    }
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(capacity, 1u << 30));
    const int n = ::_read(_fd, buffer, chunk);
    if (n >= 0) return static_cast<size_t>(n);
    _error = errno != 0 ? errno : EIO;
    return 0;
}

bool IsTerminal(int fd) { return IsConsole(HandleOf(fd)); }

bool IsBareName(const std::string& name) {
    return name.find_first_of("/\\") == std::string::npos &&
           !(name.size() >= 2 && name[1] == ':');
}

int OpenForReading(const std::string& directory, const std::string& name) {
    if (name == "-") return ::_dup(0);
    const std::wstring path =
        Widen(!directory.empty() && IsBareName(name) ? directory + "\\" + name : name);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // A device (NUL, CON) has none, and still opens.
        const DWORD error = ::GetLastError();
        const int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
        if (fd >= 0) return fd;
        errno = MissingErrno(path, error);
        return -1;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return -1;
    }
    return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

FILE* OpenForWriting(const std::string& name) { return ::_wfopen(Widen(name).c_str(), L"wb"); }

size_t RegularFileSize(int fd) {
    struct _stat64 info;
    if (::_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG || info.st_size <= 0) {
        return 0;
    }
    return static_cast<size_t>(info.st_size);
}

void CloseFile(int fd) { ::_close(fd); }

bool IsStandardInput(const std::string& path) {
    BY_HANDLE_FILE_INFORMATION named, input;
    return FileIdentity(path, named) && FileIdentity(HandleOf(0), input) &&
           SameIdentity(named, input);
}

bool SameFile(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION ia, ib;
    if (!FileIdentity(a, ia) || !FileIdentity(b, ib)) return a == b;
    return SameIdentity(ia, ib);
}

std::string ExecutableDirectory(const char* argv0) {
    std::wstring buffer(MAX_PATH, L'\0');
    std::string path;
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) break;
        if (n < buffer.size()) {
            path = Narrow(buffer.data(), n);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    if (path.empty() && argv0 != nullptr) path = argv0;
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash);
}

std::string HomeDirectory() {
    const wchar_t* home = ::_wgetenv(L"USERPROFILE");
    return home != nullptr ? Narrow(home, std::wcslen(home)) : std::string();
}

size_t DefaultMemoryLimit() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (::GlobalMemoryStatusEx(&status) == 0 || status.ullTotalPhys == 0) return 0;
    return static_cast<size_t>(status.ullTotalPhys / 2);
}

void CatchInterrupts() {
    if (gWake == nullptr) gWake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gInterrupted = false;
    if (gWake != nullptr) ::ResetEvent(gWake);
    ::SetConsoleCtrlHandler(OnControl, TRUE);
}

void ReleaseInterrupts() { ::SetConsoleCtrlHandler(OnControl, FALSE); }

bool TakeInterrupt() {
    const bool was = gInterrupted.exchange(false);
    if (gWake != nullptr) ::ResetEvent(gWake);
    return was;
}

bool WaitReadable(int fd) {
    const HANDLE handle = HandleOf(fd);
    // A console read blocks until a line is typed, and a Ctrl-C ends it.
    if (::GetFileType(handle) != FILE_TYPE_PIPE) return !gInterrupted;
    // A pipe cannot be waited on with the wake event: look at it now and
    // then, more slowly the longer it stays empty.
    for (DWORD pause = 1;; pause = std::min<DWORD>(pause * 2, 16)) {
        if (gInterrupted) return false;
        if (PipeReady(handle)) return !gInterrupted;
        if (gWake != nullptr) {
            ::WaitForSingleObject(gWake, pause);
        } else {
            ::Sleep(pause);
        }
    }
}

bool ReadableNow(int fd) {
    const HANDLE handle = HandleOf(fd);
    switch (::GetFileType(handle)) {
        case FILE_TYPE_PIPE: return PipeReady(handle);
        case FILE_TYPE_CHAR:
            if (IsConsole(handle)) {
                DWORD events = 0;
                return ::GetNumberOfConsoleInputEvents(handle, &events) == 0 || events > 0;
            }
            return true;
        default: return true;
    }
}

}  // namespace duostack
