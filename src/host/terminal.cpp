/*
 * Reads lines for the interactive front ends, in one of two ways that OpenLineInput chooses
 * between. The plain reader splits what it reads from standard input into lines itself; the
 * editing reader drives libedit through function pointers looked up at run time. Both wait through
 * WaitReadable and ask TakeInterrupt when a read brings nothing, which is how a Ctrl-C is told
 * from the end of input. FeedProgramLine passes such a line on to a running program.
 */
#include "host/terminal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "host/platform.h"

#ifdef DUOSTACK_HAVE_LIBEDIT
#include <dlfcn.h>
#include <histedit.h>
#include <unistd.h>
#endif

namespace duostack {

namespace {

void WriteAll(int fd, std::string_view text) {
    TFdSink sink(fd);
    sink.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Lines from a pipe, a file, or a terminal without libedit.
class TPlainLineInput final : public TLineInput {
public:
    // A prompt descriptor that is no terminal becomes -1, which turns off the prompts and the line
    // feed after a Ctrl-C.
    explicit TPlainLineInput(int promptFd) : _promptFd(IsTerminal(promptFd) ? promptFd : -1) {}

    TLineRead ReadLine(std::string_view prompt, std::string& line, bool) override {
        if (ShowsPrompts()) WriteAll(_promptFd, prompt);
        line.clear();
        for (;;) {
            // One read may bring several lines or part of one. What follows the line feed stays in
            // _buffer, with _next at its start, for the next call; a part without one is kept in
            // `line` while more is read.
            for (; _next < _buffer.size(); ++_next) {
                const char c = _buffer[_next];
                if (c == '\n') {
                    ++_next;
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    return TLineRead::Line;
                }
                line.push_back(c);
            }
            _buffer.clear();
            _next = 0;
            if (_ended) return line.empty() ? TLineRead::Ended : TLineRead::Line;
            uint8_t chunk[4096];
            const bool readable = WaitReadable(0);
            const size_t n = readable ? _in.Read(chunk, sizeof chunk) : 0;
            // A wait that a Ctrl-C ended, or a console read it cut short.
            if (n == 0 && TakeInterrupt()) {
                if (_promptFd >= 0) WriteAll(_promptFd, "\n");
                line.clear();
                return TLineRead::Interrupted;
            }
            if (!readable) continue;
            if (n == 0) {
                // The next turn returns. For input "ab" with no line feed this call gives the line
                // "ab" and the following one gives Ended.
                _ended = true;
                // A last line without its line end is still a line.
                continue;
            }
            _buffer.assign(reinterpret_cast<const char*>(chunk), n);
        }
    }
    bool ShowsPrompts() const override { return _promptFd >= 0 && IsTerminal(0); }

private:
    int _promptFd;
    TFdSource _in{0};
    std::string _buffer;
    size_t _next = 0;
    bool _ended = false;
};

#ifdef DUOSTACK_HAVE_LIBEDIT
// libedit, opened only when a prompt at a terminal needs it: a run of a
// program never pays for loading it and the libraries it brings.
struct TEditLib {
    // decltype takes each type from the header without using the function, so the program does not
    // have to be linked with libedit.
    decltype(&::history_init) HistoryInit = nullptr;
    decltype(&::history_end) HistoryEnd = nullptr;
    decltype(&::history) History = nullptr;
    decltype(&::el_init) Init = nullptr;
    decltype(&::el_end) End = nullptr;
    decltype(&::el_set) Set = nullptr;
    decltype(&::el_get) Get = nullptr;
    decltype(&::el_source) Source = nullptr;
    decltype(&::el_gets) Gets = nullptr;
    decltype(&::el_reset) Reset = nullptr;
};

template <typename T>
bool Resolve(void* handle, const char* name, T& fn) {
    fn = reinterpret_cast<T>(::dlsym(handle, name));
    return fn != nullptr;
}

// Null when libedit is not installed or lacks a function: the prompts then
// read plain lines.
const TEditLib* EditLib() {
    // Runs once per process, so a failed load is remembered and not tried again. After a success
    // the handle stays open, because the pointers in `found` are valid only while the library is
    // loaded.
    static const TEditLib* const lib = []() -> const TEditLib* {
        void* handle = ::dlopen("libedit.so.2", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return nullptr;
        static TEditLib found;
        if (Resolve(handle, "history_init", found.HistoryInit) && Resolve(handle, "history_end", found.HistoryEnd) &&
            Resolve(handle, "history", found.History) && Resolve(handle, "el_init", found.Init) &&
            Resolve(handle, "el_end", found.End) && Resolve(handle, "el_set", found.Set) &&
            Resolve(handle, "el_get", found.Get) && Resolve(handle, "el_source", found.Source) &&
            Resolve(handle, "el_gets", found.Gets) && Resolve(handle, "el_reset", found.Reset)) {
            return &found;
        }
        ::dlclose(handle);
        return nullptr;
    }();
    return lib;
}

// Lines edited at a terminal, with a history that persists in a file.
class TEditLineInput final : public TLineInput {
public:
    TEditLineInput(const TEditLib& lib, int promptFd, std::string historyFile)
        : _lib(lib), _out(::fdopen(::dup(promptFd), "w")), _historyFile(std::move(historyFile)) {
        _history = _lib.HistoryInit();
        HistEvent event;
        _lib.History(_history, &event, H_SETSIZE, 1000);
        _lib.History(_history, &event, H_SETUNIQUE, 1);
        if (!_historyFile.empty()) _lib.History(_history, &event, H_LOAD, _historyFile.c_str());
        _el = _lib.Init("duostack", stdin, _out != nullptr ? _out : stdout, stderr);
        // libedit keeps this pointer and Prompt gets the object back from it, so the object must
        // stay at one address; copying is deleted.
        _lib.Set(_el, EL_CLIENTDATA, this);
        _lib.Set(_el, EL_PROMPT, &TEditLineInput::Prompt);
        // Set before the user's file is read, so that a choice of editor made there wins.
        _lib.Set(_el, EL_EDITOR, "emacs");
        _lib.Set(_el, EL_HIST, _lib.History, _history);
        _lib.Set(_el, EL_GETCFN, &TEditLineInput::ReadChar);
        // The user's ~/.editrc, as every libedit program reads it.
        _lib.Source(_el, nullptr);
    }
    ~TEditLineInput() override {
        if (!_historyFile.empty()) {
            HistEvent event;
            _lib.History(_history, &event, H_SAVE, _historyFile.c_str());
        }
        // The history is saved while it still exists. The editor goes before the history and the
        // stream it uses.
        _lib.End(_el);
        _lib.HistoryEnd(_history);
        if (_out != nullptr) ::fclose(_out);
    }
    TEditLineInput(const TEditLineInput&) = delete;
    TEditLineInput& operator=(const TEditLineInput&) = delete;

    TLineRead ReadLine(std::string_view prompt, std::string& line, bool remember) override {
        // Prompt hands libedit a pointer into this string, so it must be set before Gets and left
        // alone until that returns.
        _prompt.assign(prompt);
        int count = 0;
        const char* text = _lib.Gets(_el, &count);
        if (text == nullptr || count <= 0) {
            if (TakeInterrupt()) {
                // The line typed so far stays on the screen; a new one starts.
                ::fputs("\n", _out != nullptr ? _out : stdout);
                ::fflush(_out != nullptr ? _out : stdout);
                _lib.Reset(_el);
                return TLineRead::Interrupted;
            }
            return TLineRead::Ended;
        }
        line.assign(text, static_cast<size_t>(count));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (remember && !line.empty()) {
            HistEvent event;
            _lib.History(_history, &event, H_ENTER, line.c_str());
        }
        return TLineRead::Line;
    }
    bool ShowsPrompts() const override { return true; }

private:
    // libedit's own reader, but one that a Ctrl-C always wakes (see gWake).
    // Multibyte characters are decoded as libedit does: a bad byte is dropped.
    static int ReadChar(EditLine*, wchar_t* out) {
        std::mbstate_t state{};
        size_t pending = 0;
        for (;;) {
            // Ends the read with an error, so that Gets gives up and ReadLine can ask
            // TakeInterrupt why.
            if (!WaitReadable(0)) {
                errno = EINTR;
                return -1;
            }
            char byte = 0;
            const ssize_t n = ::read(0, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0 ? 0 : -1;
            const size_t got = std::mbrtowc(out, &byte, 1, &state);
            // The character is not complete yet; `state` keeps its bytes. In UTF-8 a two-byte
            // letter gives -2 for the first byte and 1 for the second.
            if (got == static_cast<size_t>(-2)) {
                if (++pending < MB_LEN_MAX) continue;
                errno = EILSEQ;
                return -1;
            }
            if (got == static_cast<size_t>(-1)) {
                state = std::mbstate_t{};
                pending = 0;
                continue;
            }
            if (got == 0) *out = L'\0';
            // The count is of wide characters, not bytes, so it is 1 however many bytes were read.
            return 1;
        }
    }

    static char* Prompt(EditLine* el) {
        void* data = nullptr;
        EditLib()->Get(el, EL_CLIENTDATA, &data);
        return static_cast<TEditLineInput*>(data)->_prompt.data();
    }

    const TEditLib& _lib;
    FILE* _out;
    std::string _historyFile;
    std::string _prompt;
    History* _history = nullptr;
    EditLine* _el = nullptr;
};
#endif

}  // namespace

std::unique_ptr<TLineInput> OpenLineInput(const TLineInputOptions& options) {
#ifdef DUOSTACK_HAVE_LIBEDIT
    // Editing needs a terminal at both ends. EditLib comes after that test, so piped input never
    // loads the library.
    if (IsTerminal(0) && IsTerminal(options.promptFd)) {
        if (const TEditLib* lib = EditLib()) {
            return std::make_unique<TEditLineInput>(*lib, options.promptFd, options.historyFile);
        }
    }
#endif
    return std::make_unique<TPlainLineInput>(options.promptFd);
}

bool FeedProgramLine(TLineInput& input, TFeedSource& feed) {
    std::string line;
    const TLineRead read = input.ReadLine("? ", line, false);
    if (read == TLineRead::Interrupted) return false;
    if (read == TLineRead::Ended) {
        feed.End();
    } else {
        // ReadLine took the line end off, so it is put back; a last line that had none gains one.
        feed.Supply(line + "\n");
    }
    return true;
}

bool HasLineEditing() {
#ifdef DUOSTACK_HAVE_LIBEDIT
    // Tells of the build alone: it is true even where EditLib finds no library and lines are read
    // plainly.
    return true;
#else
    return false;
#endif
}

std::string HomeFile(std::string_view name) {
    std::string path = HomeDirectory();
    if (path.empty()) return std::string();
    // A separator is added only when missing: "/root" and "/root/" with the name "x" both give
    // "/root/.x".
    if (path.back() != '/' && path.back() != '\\') path += '/';
    return path + "." + std::string(name);
}

TInterruptGuard::TInterruptGuard() { CatchInterrupts(); }

TInterruptGuard::~TInterruptGuard() { ReleaseInterrupts(); }

}  // namespace duostack
