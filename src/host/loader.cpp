#include "host/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/source.h"
#include "host/platform.h"

namespace duostack {

namespace {

int OpenRegularFile(int dirFd, const std::string& name) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes the file however reading it ends, a bad_alloc included.
struct TFileCloser {
    int fd;
    ~TFileCloser() { ::close(fd); }
};

}  // namespace

std::vector<TSourceText::TLocation> TSourceText::Locate(
    const std::vector<int64_t>& positions) const {
    std::vector<TLocation> out;
    out.reserve(positions.size());
    size_t want = 0;
    int64_t position = 0;
    TLocation at{1, 1};
    for (size_t i = 0; i < raw.size() && want < positions.size(); ++i) {
        const uint8_t byte = static_cast<uint8_t>(raw[i]);
        if (IsCodeByte(byte)) {
            while (want < positions.size() && positions[want] == position) {
                out.push_back(at);
                ++want;
            }
            ++position;
        }
        if (byte == 10) {
            ++at.line;
            at.column = 1;
        } else {
            ++at.column;
        }
    }
    out.resize(positions.size());
    return out;
}

TOpenResult ReadSourceFile(const std::string& name, int fallbackDirFd, TSourceText& text,
                           size_t maxBytes) {
    text.name = name;
    int fd = name.empty() ? -1 : OpenRegularFile(AT_FDCWD, name);
    if (fd < 0 && !name.empty() && name[0] != '/' && fallbackDirFd >= 0) {
        fd = OpenRegularFile(fallbackDirFd, name);
    }
    if (fd < 0) return TOpenResult::NotFound;
    const TFileCloser closer{fd};
    TFdSource source(fd);
    uint8_t buffer[64 * 1024];
    for (size_t n; (n = source.Read(buffer, sizeof buffer)) != 0;) {
        if (maxBytes != 0 && n > maxBytes - text.raw.size()) {
            std::string().swap(text.raw);
            return TOpenResult::TooLarge;
        }
        text.raw.append(reinterpret_cast<const char*>(buffer), n);
    }
    return source.Failed() ? TOpenResult::ReadFailed : TOpenResult::Ok;
}

}  // namespace duostack
