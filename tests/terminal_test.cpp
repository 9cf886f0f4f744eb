// The prompt and the debugger at a real terminal (a pseudo-terminal): line
// editing with the arrow keys, the history file, and Ctrl-C, which pauses a
// running program and leaves its state as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pass.h"

namespace fs = std::filesystem;
using duostack::testing::BinaryArgs;

namespace {

// duostack on the child side of a pseudo-terminal.
class TTerminal {
public:
    // `preload`, if given, is preloaded into it.
    TTerminal(const std::vector<std::string>& args, const fs::path& home,
              const std::string& preload = "") {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 100;
        _pid = forkpty(&_fd, nullptr, nullptr, &size);
        if (_pid == 0) {
            ::setenv("TERM", "xterm", 1);
            ::setenv("HOME", home.c_str(), 1);
            if (!preload.empty()) ::setenv("LD_PRELOAD", preload.c_str(), 1);
            std::vector<std::string> words = BinaryArgs(args);
            words.insert(words.begin(), DUOSTACK_BINARY);
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(DUOSTACK_BINARY, argv.data());
            ::_exit(127);
        }
    }
    ~TTerminal() {
        if (_pid > 0 && !_reaped) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_fd >= 0) ::close(_fd);
    }
    bool Started() const { return _pid > 0; }
    pid_t Pid() const { return _pid; }

    void Type(const std::string& keys) {
        ASSERT_EQ(::write(_fd, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Reads until `text` stands in what came after the last match; true
    // when it came within the time.
    bool WaitFor(const std::string& text, double seconds = 10) {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const size_t at = _screen.find(text, _seen);
            if (at != std::string::npos) {
                _seen = at + text.size();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{_fd, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(_fd, buffer, sizeof buffer);
            if (n <= 0) return _screen.find(text, _seen) != std::string::npos;
            _screen.append(buffer, static_cast<size_t>(n));
        }
    }
    // Waits for the prompt and then for the line editor to take the
    // terminal out of line mode: keys typed before that are the kernel's to
    // echo and to flush on Ctrl-C, which is not what these tests look at.
    bool WaitForPrompt(const std::string& prompt, double seconds = 10) {
        if (!WaitFor(prompt, seconds)) return false;
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            termios modes{};
            if (::tcgetattr(_fd, &modes) == 0 && (modes.c_lflag & ICANON) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // The exit status once the process has ended by itself; -1 if it did not.
    int Exit(double seconds = 10) {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            WaitFor("\x01never", 0.05);  // drain what it writes
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return -1;
    }
    // What came, with control bytes spelled out so a failure shows them.
    std::string Screen() const {
        std::string shown;
        for (const char c : _screen) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '\n') {
                shown += "\\n\n";
            } else if (byte < 0x20 || byte == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                shown += escaped;
            } else {
                shown += c;
            }
        }
        return shown;
    }

private:
    pid_t _pid = -1;
    int _fd = -1;
    bool _reaped = false;
    std::string _screen;
    size_t _seen = 0;
};

// Whether the running process has mapped a file whose path holds `name`.
bool Maps(pid_t pid, const std::string& name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        _home = fs::temp_directory_path() /
                ("duostack-terminal-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(_home);
        fs::create_directories(_home);
    }
    void TearDown() override { fs::remove_all(_home); }
    fs::path _home;
};

TEST_F(TerminalTest, PromptEditsLinesKeepsHistoryAndSurvivesCtrlC) {
    if (!DUOSTACK_LINE_EDITING) GTEST_SKIP() << "this build has no libedit";
    TTerminal t({"-i"}, _home);
    ASSERT_TRUE(t.Started());
    ASSERT_TRUE(t.WaitForPrompt("ds> ")) << t.Screen();
    // "&:", the cursor one to the left, "iii": the line runs as "&iii:".
    t.Type("&:\x1b[Diii\r");
    ASSERT_TRUE(t.WaitFor("\r\n3\r\ns0 (active): 3\r\ns1: empty\r\n")) << t.Screen();
    ASSERT_TRUE(t.WaitForPrompt("ds> ")) << t.Screen();

    // An endless loop, stopped by Ctrl-C between two instructions.
    t.Type("&i[]\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t.Type("\x03");
    ASSERT_TRUE(t.WaitFor("interrupted after ")) << t.Screen();
    ASSERT_TRUE(t.WaitFor("s0 (active): 1  3\r\n")) << t.Screen();
    ASSERT_TRUE(t.WaitForPrompt("ds> ")) << t.Screen();
    // The state is whole: the loop's 1 on top of the earlier 3.
    t.Type(":\r");
    ASSERT_TRUE(t.WaitFor("\r\n1\r\ns0 (active): 1  3\r\n")) << t.Screen();
    ASSERT_TRUE(t.WaitForPrompt("ds> ")) << t.Screen();
    // Ctrl-C at the prompt drops the line typed so far.
    t.Type("&&&\x03");
    ASSERT_TRUE(t.WaitForPrompt("ds> ")) << t.Screen();
    // The line before, from the history with the up arrow.
    t.Type("\x1b[A\r");
    ASSERT_TRUE(t.WaitFor("\r\n1\r\ns0 (active): 1  3\r\n")) << t.Screen();
    ASSERT_TRUE(t.WaitForPrompt("ds> ")) << t.Screen();

    t.Type("\x04");
    EXPECT_EQ(t.Exit(), 0) << t.Screen();
    std::ifstream history(_home / ".duostack_history");
    std::stringstream lines;
    lines << history.rdbuf();
    EXPECT_NE(lines.str().find("&iii:\n"), std::string::npos) << lines.str();
    EXPECT_NE(lines.str().find("&i[]\n"), std::string::npos) << lines.str();
}

// Code left open goes on at a "..> " prompt and runs as one; Ctrl-C there
// drops it; Ctrl-D at a program's read leaves the message on a line of its
// own, in the prompt and in the debugger alike.
TEST_F(TerminalTest, OpenCodeGoesOnAndCtrlDAtARead) {
    if (!DUOSTACK_LINE_EDITING) GTEST_SKIP() << "this build has no libedit";
    TTerminal t({"-i"}, _home);
    ASSERT_TRUE(t.Started());
    ASSERT_TRUE(t.WaitForPrompt("ds> ")) << t.Screen();
    t.Type("&ii[\r");
    ASSERT_TRUE(t.WaitForPrompt("..> ")) << t.Screen();
    t.Type(":d]\r");
    ASSERT_TRUE(t.WaitFor("\r\n21\r\ns0 (active): 0\r\n")) << t.Screen();
    ASSERT_TRUE(t.WaitForPrompt("ds> ")) << t.Screen();
    // Dropped: the "i" never runs, and the next line starts afresh.
    t.Type("{a\r");
    ASSERT_TRUE(t.WaitForPrompt("..> ")) << t.Screen();
    t.Type("i\x03");
    ASSERT_TRUE(t.WaitForPrompt("ds> ")) << t.Screen();
    t.Type(":\r");
    ASSERT_TRUE(t.WaitFor("\r\n0\r\ns0 (active): 0\r\n")) << t.Screen();
    ASSERT_TRUE(t.WaitForPrompt("ds> ")) << t.Screen();
    t.Type("'\r");
    ASSERT_TRUE(t.WaitForPrompt("? ")) << t.Screen();
    t.Type("\x04");
    ASSERT_TRUE(t.WaitFor("\r\nError reading from stream")) << t.Screen();
    ASSERT_TRUE(t.WaitForPrompt("ds> ")) << t.Screen();
    t.Type("\x04");
    EXPECT_EQ(t.Exit(), 0) << t.Screen();

    TTerminal d({"--debug", "-e", "'"}, _home);
    ASSERT_TRUE(d.Started());
    ASSERT_TRUE(d.WaitForPrompt("(ds) ")) << d.Screen();
    d.Type("c\r");
    ASSERT_TRUE(d.WaitForPrompt("? ")) << d.Screen();
    d.Type("\x04");
    ASSERT_TRUE(d.WaitFor("\r\nError reading from stream")) << d.Screen();
    d.Type("quit\r");
    EXPECT_EQ(d.Exit(), 0) << d.Screen();
}

// libedit is loaded by the prompts that edit lines and by nothing else: a
// program run at a terminal, even one waiting for a line, goes without it.
TEST_F(TerminalTest, OnlyThePromptsLoadLibedit) {
    TTerminal run({"-e", "\"go\"'"}, _home);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitFor("go")) << run.Screen();
    ASSERT_TRUE(Maps(run.Pid(), "/libc.so")) << "no maps to read for " << run.Pid();
    EXPECT_FALSE(Maps(run.Pid(), "/libedit.so")) << "a program's run loaded libedit";
    run.Type("7\r");
    // And at the pause after the run.
    ASSERT_TRUE(run.WaitFor("Execution complete.")) << run.Screen();
    ASSERT_TRUE(run.WaitFor(">")) << run.Screen();
    EXPECT_FALSE(Maps(run.Pid(), "/libedit.so")) << "the pause after a run loaded libedit";
    run.Type("\r");
    EXPECT_EQ(run.Exit(), 0) << run.Screen();

    if (!DUOSTACK_LINE_EDITING) GTEST_SKIP() << "this build has no libedit";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-i"}, std::vector<std::string>{"--debug", "-e", "&"}}) {
        TTerminal prompt(args, _home);
        ASSERT_TRUE(prompt.Started());
        ASSERT_TRUE(prompt.WaitForPrompt(args[0] == "-i" ? "ds> " : "(ds) ")) << prompt.Screen();
        EXPECT_TRUE(Maps(prompt.Pid(), "/libedit.so")) << args[0] << " edits lines without libedit";
    }
}

#ifdef NO_LIBEDIT_PRELOAD
// Where libedit cannot be opened the prompt still runs lines, read plainly:
// no cursor keys, but the prompt, the run and the end at Ctrl-D.
TEST_F(TerminalTest, PromptReadsPlainLinesWithoutLibedit) {
    TTerminal t({"-i"}, _home, NO_LIBEDIT_PRELOAD);
    ASSERT_TRUE(t.Started());
    ASSERT_TRUE(t.WaitFor("ds> ")) << t.Screen();
    EXPECT_FALSE(Maps(t.Pid(), "/libedit.so"));
    EXPECT_TRUE(Maps(t.Pid(), "/libno_libedit.so")) << "the preload did not take";
    t.Type("&iii:\r");
    ASSERT_TRUE(t.WaitFor("\r\n3\r\ns0 (active): 3\r\n")) << t.Screen();
    ASSERT_TRUE(t.WaitFor("ds> ")) << t.Screen();
    t.Type("\x04");
    EXPECT_EQ(t.Exit(), 0) << t.Screen();
}
#endif

TEST_F(TerminalTest, DebuggerPausesOnCtrlC) {
    TTerminal t({"--debug", "-e", "&i[]"}, _home);
    ASSERT_TRUE(t.Started());
    ASSERT_TRUE(t.WaitFor("(ds) ")) << t.Screen();
    t.Type("continue\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t.Type("\x03");
    ASSERT_TRUE(t.WaitFor("interrupted\r\nat 1:")) << t.Screen();
    ASSERT_TRUE(t.WaitFor("(ds) ")) << t.Screen();
    t.Type("stacks\r");
    ASSERT_TRUE(t.WaitFor("s0 (active): 1\r\ns1: empty\r\n")) << t.Screen();
    t.Type("quit\r");
    EXPECT_EQ(t.Exit(), 0) << t.Screen();
}

}  // namespace
