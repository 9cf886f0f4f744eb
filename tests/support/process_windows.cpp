// RunProcess on Windows: the child's standard streams are pipes, served by
// threads of their own so that none of them can stall the others.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "support/process.h"

namespace duostack::testing {

namespace {

std::wstring Widen(const std::string& text) {
    // MultiByteToWideChar fails on a length of zero, so empty text returns early. Otherwise the
    // first call measures and the second converts; the explicit length keeps a terminating null
    // out of the count.
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

// One argument as the C runtime's parser splits the command line back.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    // An empty argument needs its quotes, or it would vanish from the command line. Backslashes
    // alone need none.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    // A run of backslashes is held back until the next character shows whether a quote follows:
    // a\b keeps its one, while a\"b is written as a\\\"b.
    size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        line += c;
    }
    line.append(slashes * 2, L'\\');
    line += L'"';
}

// Both ends not inherited; the child's end is made inheritable on its own.
bool MakePipe(HANDLE& read, HANDLE& write, bool childReads) {
    if (::CreatePipe(&read, &write, nullptr, 0) == 0) return false;
    ::SetHandleInformation(childReads ? read : write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return true;
}

// Reads until the write side is closed or the limit is reached, and owns `from`, which it closes
// either way. A limit of 0 reads to the end.
void Drain(HANDLE from, std::string& into, size_t limit) {
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (::ReadFile(from, buffer, sizeof buffer, &got, nullptr) == 0 || got == 0) break;
        into.append(buffer, got);
        if (limit != 0 && into.size() >= limit) {
            into.resize(limit);
            break;
        }
    }
    ::CloseHandle(from);
}

}  // namespace

TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                          const TProcessOptions& options) {
    // With closeInput both input handles stay null, which the code below tests before it closes or
    // writes to them.
    HANDLE inRead = nullptr, inWrite = nullptr, outRead, outWrite, errRead, errWrite;
    if ((!options.closeInput && !MakePipe(inRead, inWrite, true)) ||
        !MakePipe(outRead, outWrite, false) || !MakePipe(errRead, errWrite, false)) {
        return {};
    }
    std::wstring line;
    AppendQuoted(line, Widen(program));
    for (const std::string& a : args) {
        line += L' ';
        AppendQuoted(line, Widen(a));
    }
    // The child's PATH is the parent's while it starts.
    std::wstring savedPath;
    if (!options.pathPrefix.empty()) {
        const wchar_t* path = ::_wgetenv(L"PATH");
        savedPath = path != nullptr ? path : L"";
        ::SetEnvironmentVariableW(L"PATH", (Widen(options.pathPrefix) + L";" + savedPath).c_str());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    const std::wstring workingDir = Widen(options.workingDir);
    // The null environment makes the child copy this process's own, so PATH has to be changed
    // before this call and can be restored right after it. The command line is passed as a
    // writable buffer because CreateProcessW may modify it.
    const BOOL started = ::CreateProcessW(
        Widen(program).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
        workingDir.empty() ? nullptr : workingDir.c_str(), &startup, &process);
    if (!options.pathPrefix.empty()) ::SetEnvironmentVariableW(L"PATH", savedPath.c_str());
    // The child holds its own copies by now. Keeping the write ends open here would leave the
    // readers waiting after the child has ended.
    if (inRead != nullptr) ::CloseHandle(inRead);
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
    TProcessResult result;
    if (started == 0) {
        if (inWrite != nullptr) ::CloseHandle(inWrite);
        ::CloseHandle(outRead);
        ::CloseHandle(errRead);
        // The same status the fork version gives when execv fails.
        result.status = 127;
        return result;
    }
    ::CloseHandle(process.hThread);

    // Closing the handle at the end is what tells the child its input is over; an empty input gets
    // there at once.
    std::thread writer([&] {
        if (inWrite == nullptr) return;
        size_t written = 0;
        while (written < options.input.size()) {
            DWORD n = 0;
            // WriteFile takes a 32-bit count, so input goes in pieces: 100000 bytes are sent as
            // 65536 and then 34464.
            const DWORD chunk =
                static_cast<DWORD>(std::min<size_t>(options.input.size() - written, 1 << 16));
            // A child that exits before it has read all of its input ends
            // the write, not the test.
            if (::WriteFile(inWrite, options.input.data() + written, chunk, &n, nullptr) == 0) break;
            written += n;
        }
        ::CloseHandle(inWrite);
    });
    // The two readers fill different strings of `result`, so they need no lock.
    std::thread outReader([&] { Drain(outRead, result.out, options.readLimit); });
    std::thread errReader([&] { Drain(errRead, result.err, 0); });

    const DWORD timeout = static_cast<DWORD>(options.timeoutSeconds * 1000);
    if (::WaitForSingleObject(process.hProcess, timeout) == WAIT_TIMEOUT) {
        // TerminateProcess returns before the process is gone, so the second wait comes before the
        // exit code is read. That code is then 1, and timedOut tells it from a program's own 1.
        result.timedOut = true;
        ::TerminateProcess(process.hProcess, 1);
        ::WaitForSingleObject(process.hProcess, INFINITE);
    }
    // The threads use `options` and `result` by reference, so they must finish before the return.
    writer.join();
    outReader.join();
    errReader.join();
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    result.status = static_cast<int>(code);
    return result;
}

}  // namespace duostack::testing
