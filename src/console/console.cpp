#include "console/console.h"

#include <new>

namespace duostack {

TConsole::TConsole(TByteSource& input, TByteSink& output, TConsoleOptions options)
    : _input(input),
      _output(output),
      _expandLineFeeds(options.expandLineFeeds),
      _interactive(output.IsInteractive()),
      _maxLineLength(options.maxLineLength == 0 ? Text().max_size() : options.maxLineLength),
      _out(new uint8_t[kBufferSize]),
      _in(new uint8_t[kBufferSize]) {}

void TConsole::PrintLine(TextView text) {
    WriteText(text);
    WriteChar(13);
    WriteChar(10);
    Flush();
}

void TConsole::WriteText(TextView text) {
    for (const char16_t c : text) WriteChar(c);
}

bool TConsole::InputLine(TextView prompt, Text& line) {
    WriteText(prompt);
    Flush();
    return ReadLine(line);
}

bool TConsole::ReadChar(int32_t& code) {
    const int a = NextByte();
    if (a < 0) return false;
    const int length = Utf8SequenceLength(static_cast<uint8_t>(a));
    int b = 0;
    int c = 0;
    if (length > 1 && (b = NextByte()) < 0) return false;
    if (length > 2 && (c = NextByte()) < 0) return false;
    code = DecodeUtf8(static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c));
    return true;
}

bool TConsole::ReadLine(Text& line) {
    line.clear();
    _lineTooLong = false;
    try {
        for (;;) {
            int32_t code;
            if (!ReadChar(code)) {
                line.clear();
                return false;
            }
            // The full 32-bit code is compared: a malformed 65536 is kept as 0.
            if (code == 0 || code == 10) return true;
            if (code == 13) continue;
            if (line.size() == _maxLineLength) break;
            line.push_back(static_cast<char16_t>(static_cast<uint32_t>(code)));
        }
    } catch (const std::bad_alloc&) {
    }
    // Give the memory back: the caller stops here.
    Text().swap(line);
    _lineTooLong = true;
    return false;
}

void TConsole::Flush() {
    if (_outUsed == 0) return;
    if (!_writeFailed && !_output.Write(_out.get(), _outUsed)) _writeFailed = true;
    _outUsed = 0;
}

void TConsole::WriteDecimal(uint32_t value) {
    uint8_t digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) PutRaw(digits[--n]);
}

bool TConsole::Refill() {
    _inNext = 0;
    _inEnd = _input.Read(_in.get(), kBufferSize);
    return _inEnd != 0;
}

}  // namespace duostack
