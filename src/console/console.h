// The console stream: UTF-8 text over a byte source and a byte sink.
//
// Output is buffered here and leaves only on PrintLine, InputLine, a full
// buffer or Flush, so a long run of WriteText costs no system call per
// character. With line-feed expansion on (the default), every byte 10 that
// leaves becomes 13 10, as a text-mode console stream does; a printed line
// therefore ends with 13 13 10.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "console/stream.h"
#include "console/text.h"
#include "console/utf8.h"

namespace duostack {

// How a line read ended.
enum class TLineStatus : uint8_t {
    Line,     // a whole line is in the caller's text
    Ended,    // the input ended first; the partial line is discarded
    TooLong,  // longer than the limit, or no memory for it
    Pending,  // the source has nothing yet: ask again with the same text
};

struct TConsoleOptions {
    bool expandLineFeeds = true;
    // The longest input line, in codes, that ReadLine keeps (0: no limit).
    // Input without line ends must not take all of memory.
    size_t maxLineLength = 0;
};

class TConsole {
public:
    TConsole(TByteSource& input, TByteSink& output, TConsoleOptions options = {});
    TConsole(const TConsole&) = delete;
    TConsole& operator=(const TConsole&) = delete;

    // Writes the text, then 13 and 10, then flushes.
    void PrintLine(TextView text);
    // Writes the text; no line end, no flush.
    void WriteText(TextView text);
    // Writes the prompt, flushes, then reads one line into `line`. False when
    // the input ended first; the partial line is then discarded. For
    // sources that never answer kNothingYet.
    bool InputLine(TextView prompt, Text& line);
    // The same for any source. On Pending the prompt has been written and
    // what arrived of the line is kept in `line`; the next call with the
    // same text goes on from there without writing the prompt again.
    TLineStatus TryInputLine(TextView prompt, Text& line);

    // The stream's own steps.
    void WriteChar(uint16_t code) {
        // A line feed is one byte too unless it expands or flushes.
        if (code < 0x80 && (code != 10 || _plainLineFeeds) && _outUsed < kBufferSize) {
            _out[_outUsed++] = static_cast<uint8_t>(code);
            return;
        }
        WriteEncoded(code);
    }
    // One code from UTF-8 input, with the decoder's unchecked arithmetic.
    // False when a byte was needed and the input had ended (or has nothing
    // yet: the bytes of a sequence already read are kept for the next call).
    bool ReadChar(int32_t& code) { return NextCode(code) == kGot; }
    // One line: ends at code 0 or 10, drops code 13 wherever it stands.
    // False when the input ended first, or when the line could not be kept
    // (longer than the limit, or no memory for it: LineTooLong()).
    bool ReadLine(Text& line);
    bool LineTooLong() const { return _lineTooLong; }

    void Flush();
    // Input bytes taken from the source that no read has used yet: read
    // ahead, or the first bytes of a character still incomplete. Between two
    // reads, the source's position less this is where the program stands in
    // its input.
    size_t InputAhead() const {
        return _inEnd - _inNext + static_cast<size_t>(_sequenceHave);
    }
    // Forgets that input and any line in progress, for a caller that rewinds
    // its source (a debugger going back to an earlier state of the run).
    void ForgetInput() {
        _inNext = _inEnd = 0;
        _sequenceHave = 0;
        _lineActive = false;
        _lineTooLong = false;
    }
    // True once the sink refused a write; later output is dropped.
    bool WriteFailed() const { return _writeFailed; }

    // Same bytes as WriteText(DecimalText(value)), without building a text.
    void WriteDecimal(uint32_t value);

    // The output buffer, for code that puts bytes there itself (the native
    // tier). It writes only what WriteChar and WriteDecimal would write where
    // they fit without a flush, and counts them in *OutputUsed().
    static constexpr size_t kOutputSize = 64 * 1024;
    uint8_t* OutputBuffer() { return _out.get(); }
    size_t* OutputUsed() { return &_outUsed; }
    // A line feed is the byte 10 alone: no carriage return, no flush.
    bool PlainLineFeeds() const { return _plainLineFeeds; }
    // Same bytes as WriteText(BytesToText(bytes)): each byte is one code.
    void WriteCodes(const uint8_t* bytes, size_t size) {
        for (size_t i = 0; i < size; ++i) WriteChar(bytes[i]);
    }

private:
    static constexpr size_t kBufferSize = kOutputSize;

    // WriteChar's other cases, out of line so that its fast path inlines small.
    void WriteEncoded(uint16_t code);
    // WriteDecimal near the end of the buffer.
    [[gnu::noinline]] void WriteDigitsSlowly(uint32_t value, int length);

    void PutByte(uint8_t byte) {
        if (byte == 10) {
            if (_expandLineFeeds) PutRaw(13);
            PutRaw(10);
            if (_interactive) Flush();
            return;
        }
        PutRaw(byte);
    }
    static constexpr int kGot = 1;
    static constexpr int kEnd = -1;
    static constexpr int kPending = -2;

    int NextCode(int32_t& code);
    TLineStatus ContinueLine(Text& line);

    void PutRaw(uint8_t byte) {
        if (_outUsed == kBufferSize) Flush();
        _out[_outUsed++] = byte;
    }
    // The next input byte, kEnd at the end of input, kPending when the
    // source has nothing yet.
    int NextByte() {
        if (_inNext == _inEnd) {
            const int refilled = Refill();
            if (refilled != kGot) return refilled;
        }
        return _in[_inNext++];
    }
    int Refill();

    TByteSource& _input;
    TByteSink& _output;
    const bool _expandLineFeeds;
    const bool _interactive;
    const bool _plainLineFeeds;
    const size_t _maxLineLength;
    bool _writeFailed = false;
    bool _lineTooLong = false;
    std::unique_ptr<uint8_t[]> _out;
    size_t _outUsed = 0;
    std::unique_ptr<uint8_t[]> _in;
    size_t _inNext = 0;
    size_t _inEnd = 0;
    // A code whose first bytes arrived before the source ran dry.
    uint8_t _sequence[3] = {};
    int _sequenceHave = 0;
    bool _lineActive = false;
};

}  // namespace duostack
