// Byte streams under the console. The console never touches a file
// descriptor itself, so the engine runs as well over memory as over stdio.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace duostack {

class TByteSink {
public:
    virtual ~TByteSink() = default;
    // Hands over all `size` bytes; false when the destination refused them.
    virtual bool Write(const uint8_t* data, size_t size) = 0;
    // A terminal wants each finished line at once; a pipe or file does not.
    virtual bool IsInteractive() const { return false; }
};

// What Read answers when no byte has arrived yet but the input goes on: an
// embedder that feeds lines as a user types them. Blocking sources never
// answer it.
inline constexpr size_t kNothingYet = SIZE_MAX;

class TByteSource {
public:
    virtual ~TByteSource() = default;
    // Reads up to `capacity` bytes; 0 means the input has ended (or failed),
    // kNothingYet that none are there yet.
    virtual size_t Read(uint8_t* buffer, size_t capacity) = 0;
};

// In-memory ends, for tests and for embedding.
class TStringSink final : public TByteSink {
public:
    bool Write(const uint8_t* data, size_t size) override;
    const std::string& Bytes() const { return _bytes; }
    void Clear() { _bytes.clear(); }

private:
    std::string _bytes;
};

class TStringSource final : public TByteSource {
public:
    explicit TStringSource(std::string bytes = {}) : _bytes(std::move(bytes)) {}
    size_t Read(uint8_t* buffer, size_t capacity) override;
    // Bytes read so far; reading again from an earlier point, for a caller
    // that takes a run back to where it had read that much.
    size_t Taken() const { return _next; }
    void Rewind(size_t taken) { _next = std::min(taken, _bytes.size()); }

private:
    std::string _bytes;
    size_t _next = 0;
};

// Input that arrives while a program runs: bytes are supplied in pieces and
// the end is declared explicitly; until then an empty feed answers
// kNothingYet, so a run waits instead of seeing the end of input.
class TFeedSource final : public TByteSource {
public:
    size_t Read(uint8_t* buffer, size_t capacity) override;
    void Supply(std::string_view bytes);
    void End() { _ended = true; }
    bool Ended() const { return _ended; }
    size_t Waiting() const { return _bytes.size() - _next; }
    // Bytes read from the feed since it was made or reset.
    uint64_t Taken() const { return _taken; }
    // Empty and open again, as when it was made.
    void Reset() {
        _bytes.clear();
        _next = 0;
        _taken = 0;
        _ended = false;
    }

private:
    std::string _bytes;
    size_t _next = 0;
    uint64_t _taken = 0;
    bool _ended = false;
};

// A sink that refuses everything once `capacity` bytes have gone through, as
// a closed pipe does.
class TLimitedSink final : public TByteSink {
public:
    explicit TLimitedSink(size_t capacity) : _capacity(capacity) {}
    bool Write(const uint8_t* data, size_t size) override;
    const std::string& Bytes() const { return _bytes; }

private:
    size_t _capacity;
    std::string _bytes;
};

}  // namespace duostack
