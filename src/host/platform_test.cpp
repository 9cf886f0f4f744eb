#include "host/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace duostack {
namespace {

namespace fs = std::filesystem;

// Bytes through a pipe as they are: no line end is translated, no byte 26
// ends the stream, and a byte 13 stays where it stands.
TEST(FdStreamTest, PipesCarryExactBytes) {
    int fds[2];
#ifdef _WIN32
    ASSERT_EQ(::_pipe(fds, 1 << 16, _O_BINARY), 0);
#else
    ASSERT_EQ(::pipe(fds), 0);
#endif
    std::string bytes = "a\r\r\nb\nc\r";
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    TFdSink sink(fds[1]);
    EXPECT_FALSE(sink.IsInteractive());
    EXPECT_TRUE(sink.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    CloseFile(fds[1]);
    TFdSource source(fds[0]);
    std::string got;
    uint8_t buffer[100];
    for (size_t n; (n = source.Read(buffer, sizeof buffer)) > 0;) {
        got.append(reinterpret_cast<const char*>(buffer), n);
    }
    CloseFile(fds[0]);
    EXPECT_FALSE(source.Failed());
    EXPECT_EQ(got, bytes);
}

// The debug adapter looks for requests between slices of a run: a pipe is
// ready with bytes in it, or once its writer is gone, and not before.
TEST(FdStreamTest, APipeIsReadableNowWithBytesOrAtItsEnd) {
    int fds[2];
#ifdef _WIN32
    ASSERT_EQ(::_pipe(fds, 1 << 16, _O_BINARY), 0);
#else
    ASSERT_EQ(::pipe(fds), 0);
#endif
    EXPECT_FALSE(ReadableNow(fds[0]));
    TFdSink sink(fds[1]);
    const uint8_t byte = 'x';
    ASSERT_TRUE(sink.Write(&byte, 1));
    EXPECT_TRUE(ReadableNow(fds[0]));
    EXPECT_TRUE(WaitReadable(fds[0]));
    TFdSource source(fds[0]);
    uint8_t got = 0;
    EXPECT_EQ(source.Read(&got, 1), 1u);
    EXPECT_FALSE(ReadableNow(fds[0]));
    CloseFile(fds[1]);
    EXPECT_TRUE(ReadableNow(fds[0]));
    EXPECT_TRUE(WaitReadable(fds[0]));
    EXPECT_EQ(source.Read(&got, 1), 0u);
    EXPECT_FALSE(source.Failed());
    CloseFile(fds[0]);
}

TEST(PlatformTest, BareNamesHaveNoDirectory) {
    const struct {
        std::string name;
        bool bare;
    } cases[] = {
        {"p.txt", true},       {"a b.txt", true}, {"./p.txt", false}, {"sub/p.txt", false},
        {"/abs/p.txt", false},
#ifdef _WIN32
        {"sub\\p.txt", false}, {"C:p.txt", false}, {"C:\\p.txt", false}, {"\\\\host\\p", false},
#else
        // A file's name may hold what Windows would not have in one.
        {"sub\\p.txt", true},  {"C:p.txt", true},
#endif
    };
    for (const auto& c : cases) EXPECT_EQ(IsBareName(c.name), c.bare) << c.name;
}

TEST(PlatformTest, TheExecutablesDirectoryHoldsIt) {
    const std::string dir = ExecutableDirectory(nullptr);
    ASSERT_FALSE(dir.empty());
    const std::u8string text(dir.begin(), dir.end());
    EXPECT_TRUE(fs::exists(fs::path(text) / "unit_tests") || fs::exists(fs::path(text) / "unit_tests.exe"))
        << dir;
}

TEST(PlatformTest, SameFileHoweverSpelt) {
    const fs::path dir = fs::path(::testing::TempDir()) / "duostack-same-file";
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "a.txt") << "a";
    std::ofstream(dir / "b.txt") << "b";
    const std::string a = (dir / "a.txt").string();
    EXPECT_TRUE(SameFile(a, (dir / "sub" / ".." / "a.txt").string()));
    EXPECT_TRUE(SameFile(a, a));
    EXPECT_FALSE(SameFile(a, (dir / "b.txt").string()));
    // Where one is missing, only the same text names the same file.
    EXPECT_FALSE(SameFile(a, (dir / "none.txt").string()));
    EXPECT_TRUE(SameFile((dir / "none.txt").string(), (dir / "none.txt").string()));
    fs::remove_all(dir);
}

#ifndef _WIN32
// While interrupts are caught, a Ctrl-C ends a wait for input that would
// never end otherwise, and is taken once. (Windows raises it only from a
// console, which the tests do not have.)
TEST(InterruptTest, CtrlCEndsAWaitOnAnEmptyPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    CatchInterrupts();
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(::getpid(), SIGINT);
    });
    EXPECT_FALSE(WaitReadable(fds[0]));
    later.join();
    EXPECT_TRUE(TakeInterrupt());
    EXPECT_FALSE(TakeInterrupt());
    // With none pending, a pipe with bytes is ready.
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_TRUE(WaitReadable(fds[0]));
    EXPECT_TRUE(ReadableNow(fds[0]));
    ReleaseInterrupts();
    CloseFile(fds[0]);
    CloseFile(fds[1]);
}


struct TPipe {
    TPipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~TPipe() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    void Close(int end) {
        ::close(fds[end]);
        fds[end] = -1;
    }
    int fds[2] = {-1, -1};
};

void MakeNonBlocking(int fd) {
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// Standard output may be a non-blocking pipe that its reader drains late: a
// write that finds it full must wait, not fail and lose the output.
TEST(FdSinkTest, WaitsOnAFullNonBlockingPipe) {
    TPipe pipe;
    MakeNonBlocking(pipe.fds[1]);
    std::string data;
    for (int i = 0; i < 1 << 20; ++i) data.push_back(static_cast<char>('a' + i % 26));
    std::string received;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe.fds[0], buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    TFdSink sink(pipe.fds[1]);
    EXPECT_TRUE(sink.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    pipe.Close(1);
    reader.join();
    EXPECT_EQ(received, data);
}

TEST(FdSinkTest, FailsWhenTheReaderIsGone) {
    TPipe pipe;
    MakeNonBlocking(pipe.fds[1]);
    PrepareProcess();
    pipe.Close(0);
    TFdSink sink(pipe.fds[1]);
    const uint8_t byte = 'x';
    EXPECT_FALSE(sink.Write(&byte, 1));
}

// Likewise a non-blocking standard input with nothing in it yet has not
// ended.
TEST(FdSourceTest, WaitsOnAnEmptyNonBlockingPipe) {
    TPipe pipe;
    MakeNonBlocking(pipe.fds[0]);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(::write(pipe.fds[1], "abc", 3), 3);
        pipe.Close(1);
    });
    TFdSource source(pipe.fds[0]);
    uint8_t buffer[16];
    const size_t n = source.Read(buffer, sizeof buffer);
    writer.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "abc");
    EXPECT_EQ(source.Read(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(source.Failed());
}

#endif

}  // namespace
}  // namespace duostack
