#include "host/terminal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "host/platform.h"

#ifdef DUOSTACK_HAVE_LIBEDIT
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
    explicit TPlainLineInput(int promptFd) : _promptFd(IsTerminal(promptFd) ? promptFd : -1) {}

    TLineRead ReadLine(std::string_view prompt, std::string& line, bool) override {
        if (ShowsPrompts()) WriteAll(_promptFd, prompt);
        line.clear();
        for (;;) {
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
// Lines edited at a terminal, with a history that persists in a file.
class TEditLineInput final : public TLineInput {
public:
    TEditLineInput(int promptFd, std::string historyFile)
        : _out(::fdopen(::dup(promptFd), "w")), _historyFile(std::move(historyFile)) {
        _history = ::history_init();
        HistEvent event;
        ::history(_history, &event, H_SETSIZE, 1000);
        ::history(_history, &event, H_SETUNIQUE, 1);
        if (!_historyFile.empty()) ::history(_history, &event, H_LOAD, _historyFile.c_str());
        _el = ::el_init("duostack", stdin, _out != nullptr ? _out : stdout, stderr);
        ::el_set(_el, EL_CLIENTDATA, this);
        ::el_set(_el, EL_PROMPT, &TEditLineInput::Prompt);
        ::el_set(_el, EL_EDITOR, "emacs");
        ::el_set(_el, EL_HIST, ::history, _history);
        ::el_set(_el, EL_GETCFN, &TEditLineInput::ReadChar);
        // The user's ~/.editrc, as every libedit program reads it.
        ::el_source(_el, nullptr);
    }
    ~TEditLineInput() override {
        if (!_historyFile.empty()) {
            HistEvent event;
            ::history(_history, &event, H_SAVE, _historyFile.c_str());
        }
        ::el_end(_el);
        ::history_end(_history);
        if (_out != nullptr) ::fclose(_out);
    }
    TEditLineInput(const TEditLineInput&) = delete;
    TEditLineInput& operator=(const TEditLineInput&) = delete;

    TLineRead ReadLine(std::string_view prompt, std::string& line, bool remember) override {
        _prompt.assign(prompt);
        int count = 0;
        const char* text = ::el_gets(_el, &count);
        if (text == nullptr || count <= 0) {
            if (TakeInterrupt()) {
                // The line typed so far stays on the screen; a new one starts.
                ::fputs("\n", _out != nullptr ? _out : stdout);
                ::fflush(_out != nullptr ? _out : stdout);
                ::el_reset(_el);
                return TLineRead::Interrupted;
            }
            return TLineRead::Ended;
        }
        line.assign(text, static_cast<size_t>(count));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (remember && !line.empty()) {
            HistEvent event;
            ::history(_history, &event, H_ENTER, line.c_str());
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
            if (!WaitReadable(0)) {
                errno = EINTR;
                return -1;
            }
            char byte = 0;
            const ssize_t n = ::read(0, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0 ? 0 : -1;
            const size_t got = std::mbrtowc(out, &byte, 1, &state);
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
            return 1;
        }
    }

    static char* Prompt(EditLine* el) {
        void* data = nullptr;
        ::el_get(el, EL_CLIENTDATA, &data);
        return static_cast<TEditLineInput*>(data)->_prompt.data();
    }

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
    if (IsTerminal(0) && IsTerminal(options.promptFd)) {
        return std::make_unique<TEditLineInput>(options.promptFd, options.historyFile);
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
        feed.Supply(line + "\n");
    }
    return true;
}

bool HasLineEditing() {
#ifdef DUOSTACK_HAVE_LIBEDIT
    return true;
#else
    return false;
#endif
}

std::string HomeFile(std::string_view name) {
    std::string path = HomeDirectory();
    if (path.empty()) return std::string();
    if (path.back() != '/' && path.back() != '\\') path += '/';
    return path + "." + std::string(name);
}

TInterruptGuard::TInterruptGuard() { CatchInterrupts(); }

TInterruptGuard::~TInterruptGuard() { ReleaseInterrupts(); }

}  // namespace duostack
