/*
 * Reads a program's source into a TSourceText and maps between code positions and places in its
 * raw bytes. ReadProgram takes the code from the command line or through ReadSourceFile, then
 * marks where code begins after a "#!" line. Locate, PositionAt and Line each rescan the raw text
 * from its start, counting a position only for code bytes at or after `codeFrom`, so their
 * numbering agrees as long as `raw` and `codeFrom` stay unchanged.
 */
#include "host/loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "engine/source.h"
#include "host/cli.h"
#include "host/platform.h"

namespace duostack {

namespace {

// Where the size of a source cannot be told, reading starts with this much
// room and doubles it.
constexpr size_t kFirstRoom = 64 * 1024;

// Closes the file however reading it ends, a bad_alloc included.
struct TFileCloser {
    int fd;
    ~TFileCloser() { CloseFile(fd); }
};

}  // namespace

// Walks the text once, with `want` as the next position to match. A position lower than its
// predecessor would never match and would block those after it.
std::vector<TSourceText::TLocation> TSourceText::Locate(
    const std::vector<int64_t>& positions) const {
    std::vector<TLocation> out;
    out.reserve(positions.size());
    size_t want = 0;
    int64_t position = 0;
    TLocation at{1, 1};
    for (size_t i = 0; i < raw.size() && want < positions.size(); ++i) {
        const uint8_t byte = static_cast<uint8_t>(raw[i]);
        if (i >= codeFrom && IsCodeByte(byte)) {
            // A loop, so that repeated positions each get the same location.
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
    // Positions that were not reached become 0:0, keeping one result for each input.
    out.resize(positions.size());
    return out;
}

int64_t TSourceText::PositionAt(TLocation want) const {
    int64_t position = 0;
    TLocation at{1, 1};
    for (size_t i = 0; i < raw.size(); ++i) {
        const uint8_t byte = static_cast<uint8_t>(raw[i]);
        // Past the wanted line without a match: the column lies beyond its end.
        if (at.line > want.line) break;
        const bool code = i >= codeFrom && IsCodeByte(byte);
        if (at.line == want.line && at.column == want.column) return code ? position : -1;
        if (code) ++position;
        if (byte == 10) {
            ++at.line;
            at.column = 1;
        } else {
            ++at.column;
        }
    }
    return -1;
}

TSourceText::TLine TSourceText::Line(int64_t line) const {
    TLine out;
    int64_t number = 1;
    int64_t position = 0;
    size_t i = 0;
    for (; i < raw.size() && number < line; ++i) {
        const uint8_t byte = static_cast<uint8_t>(raw[i]);
        if (i >= codeFrom && IsCodeByte(byte)) ++position;
        if (byte == 10) ++number;
    }
    if (number < line) {
        out.begin = out.end = raw.size();
        out.firstPosition = position;
        return out;
    }
    out.begin = i;
    const size_t feed = raw.find('\n', i);
    out.end = feed == std::string::npos ? raw.size() : feed;
    out.firstPosition = position;
    return out;
}

size_t ScriptLineLength(std::string_view raw) {
    if (!raw.starts_with("#!")) return 0;
    const size_t end = raw.find('\n');
    return end == std::string_view::npos ? raw.size() : end + 1;
}

TOpened ReadSourceFile(const std::string& name, const std::string& besideDir, TSourceText& text,
                       size_t maxBytes) {
    text.name = name;
    int fd = -1;
    if (IsBareName(name) && name != "-" && !besideDir.empty()) {
        fd = OpenForReading(besideDir, name);
    }
    // Any failure beside the executable falls through to here, so the errno reported is that of
    // this second attempt.
    if (fd < 0) fd = OpenForReading(std::string(), name);
    if (fd < 0) return {TOpenResult::NotFound, errno};
    const TFileCloser closer{fd};
    TFdSource source(fd);
    // Room for one byte more than a regular file holds, so its end is read
    // without growing: the whole file lands where it stays, copied once.
    const size_t ceiling = maxBytes != 0 ? maxBytes + 1 : SIZE_MAX;
    const size_t size = RegularFileSize(fd);
    std::string& raw = text.raw;
    raw.clear();
    raw.resize(std::min(size != 0 && size < SIZE_MAX ? size + 1 : kFirstRoom, ceiling));
    size_t used = 0;
    for (;;) {
        // `used` never exceeds maxBytes, which is below the ceiling, so growing always leaves
        // room; a read with no room would look like the end.
        if (used == raw.size()) raw.resize(std::min(raw.size() * 2, ceiling));
        uint8_t* const end = reinterpret_cast<uint8_t*>(raw.data()) + used;
        const size_t n = source.Read(end, raw.size() - used);
        if (n == 0) break;
        // The spare byte exposes an excess: with maxBytes 99999 and a file of 100000 bytes, the
        // room is 100000 and a full read exceeds the limit.
        if (maxBytes != 0 && n > maxBytes - used) {
            // Swapping gives the memory back, where clear() could keep the capacity.
            std::string().swap(raw);
            return TOpenResult::TooLarge;
        }
        used += n;
    }
    raw.resize(used);
    // Read returns 0 for an error too, so only now is the end told from a failure; the bytes read
    // before it stay in `raw`.
    if (source.Failed()) return {TOpenResult::ReadFailed, source.Error()};
    return TOpenResult::Ok;
}

std::string OpenFailureReason(const TOpened& opened) {
    // TooLarge carries no errno and would otherwise come out as "unreadable".
    if (opened.result == TOpenResult::TooLarge) return "too large";
    return opened.error != 0 ? std::strerror(opened.error) : "unreadable";
}

TOpened ReadProgram(const TCliOptions& options, const char* argv0, size_t memoryLimit,
                    TSourceText& source) {
    if (options.eval) {
        source.name = kEvalName;
        source.raw = *options.eval;
        return TOpenResult::Ok;
    }
    // A bare name is looked up beside the executable first, then in the
    // working directory; a name with a directory in it only where it points.
    const TOpened opened = ReadSourceFile(options.source, ExecutableDirectory(argv0), source,
                                          SourceLimit(memoryLimit));
    // The line stays in `raw`, so line numbers still match the file. Code from -e skips this step.
    if (opened.result == TOpenResult::Ok) source.codeFrom = ScriptLineLength(source.raw);
    return opened;
}

}  // namespace duostack
