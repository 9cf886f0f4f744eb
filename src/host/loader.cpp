#include "host/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "engine/source.h"
#include "host/platform.h"

namespace duostack {

namespace {

// The file, or -1; `size` is its size when it is a regular file, else 0.
int OpenRegularFile(int dirFd, const std::string& name, size_t& size) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = S_ISREG(info.st_mode) && info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
    return fd;
}

// Where the size of a source cannot be told (a pipe, a device), reading
// starts with this much room and doubles it.
constexpr size_t kFirstRoom = 64 * 1024;

// Closes the file however reading it ends, a bad_alloc included.
struct TFileCloser {
    int fd;
    ~TFileCloser() { ::close(fd); }
};

}  // namespace

TSourceBytes& TSourceBytes::operator=(std::string_view bytes) {
    TSourceBytes copy;
    copy.Reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(copy.End(), bytes.data(), bytes.size());
    copy.Grow(bytes.size());
    _block = std::move(copy._block);
    _size = copy._size;
    return *this;
}

void TSourceBytes::Reserve(size_t capacity) {
    if (capacity <= _block.Size()) return;
    TBlock block(capacity);
    if (_size != 0) std::memcpy(block.As<uint8_t>(), data(), _size);
    _block = std::move(block);
}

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
    size_t size = 0;
    int fd = name.empty() ? -1 : OpenRegularFile(AT_FDCWD, name, size);
    if (fd < 0 && !name.empty() && name[0] != '/' && fallbackDirFd >= 0) {
        fd = OpenRegularFile(fallbackDirFd, name, size);
    }
    if (fd < 0) return TOpenResult::NotFound;
    const TFileCloser closer{fd};
    TFdSource source(fd);
    // Room for one byte more than the file holds, so its end is read
    // without growing: the whole file lands where it stays.
    const size_t ceiling = maxBytes != 0 ? maxBytes + 1 : SIZE_MAX;
    text.raw.Clear();
    text.raw.Reserve(std::min(size != 0 && size < SIZE_MAX ? size + 1 : kFirstRoom, ceiling));
    for (;;) {
        if (text.raw.size() == text.raw.Capacity()) {
            text.raw.Reserve(std::min(text.raw.Capacity() * 2, ceiling));
        }
        const size_t n = source.Read(text.raw.End(), text.raw.Capacity() - text.raw.size());
        if (n == 0) break;
        if (maxBytes != 0 && n > maxBytes - text.raw.size()) {
            text.raw.Clear();
            return TOpenResult::TooLarge;
        }
        text.raw.Grow(n);
    }
    return source.Failed() ? TOpenResult::ReadFailed : TOpenResult::Ok;
}

}  // namespace duostack
