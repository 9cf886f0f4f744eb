#include "host/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace duostack {
namespace {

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
    IgnoreBrokenPipe();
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

}  // namespace
}  // namespace duostack
