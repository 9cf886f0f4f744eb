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
    // the input ended first; the partial line is then discarded.
    bool InputLine(TextView prompt, Text& line);

    // The stream's own steps.
    void WriteChar(uint16_t code) {
        uint8_t bytes[3];
        const int n = EncodeUtf8(code, bytes);
        for (int i = 0; i < n; ++i) PutByte(bytes[i]);
    }
    // One code from UTF-8 input, with the decoder's unchecked arithmetic.
    // False when a byte was needed and the input had ended.
    bool ReadChar(int32_t& code);
    // One line: ends at code 0 or 10, drops code 13 wherever it stands.
    // False when the input ended first, or when the line could not be kept
    // (longer than the limit, or no memory for it: LineTooLong()).
    bool ReadLine(Text& line);
    bool LineTooLong() const { return _lineTooLong; }

    void Flush();
    // True once the sink refused a write; later output is dropped.
    bool WriteFailed() const { return _writeFailed; }

    // Same bytes as WriteText(DecimalText(value)), without building a text.
    void WriteDecimal(uint32_t value);
    // Same bytes as WriteText(BytesToText(bytes)): each byte is one code.
    void WriteCodes(const uint8_t* bytes, size_t size) {
        for (size_t i = 0; i < size; ++i) WriteChar(bytes[i]);
    }

private:
    static constexpr size_t kBufferSize = 64 * 1024;

    void PutByte(uint8_t byte) {
        if (byte == 10) {
            if (_expandLineFeeds) PutRaw(13);
            PutRaw(10);
            if (_interactive) Flush();
            return;
        }
        PutRaw(byte);
    }
    void PutRaw(uint8_t byte) {
        if (_outUsed == kBufferSize) Flush();
        _out[_outUsed++] = byte;
    }
    // The next input byte, or -1 at the end of input.
    int NextByte() {
        if (_inNext == _inEnd && !Refill()) return -1;
        return _in[_inNext++];
    }
    bool Refill();

    TByteSource& _input;
    TByteSink& _output;
    const bool _expandLineFeeds;
    const bool _interactive;
    const size_t _maxLineLength;
    bool _writeFailed = false;
    bool _lineTooLong = false;
    std::unique_ptr<uint8_t[]> _out;
    size_t _outUsed = 0;
    std::unique_ptr<uint8_t[]> _in;
    size_t _inNext = 0;
    size_t _inEnd = 0;
};

}  // namespace duostack
