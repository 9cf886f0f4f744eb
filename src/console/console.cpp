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
    return TryInputLine(prompt, line) == TLineStatus::Line;
}

TLineStatus TConsole::TryInputLine(TextView prompt, Text& line) {
    if (!_lineActive) {
        WriteText(prompt);
        Flush();
        line.clear();
        _lineTooLong = false;
        _lineActive = true;
    }
    const TLineStatus status = ContinueLine(line);
    if (status != TLineStatus::Pending) _lineActive = false;
    return status;
}

int TConsole::NextCode(int32_t& code) {
    // The sequence is collected byte by byte so that a source running dry
    // in the middle of it loses nothing.
    do {
        const int byte = NextByte();
        if (byte < 0) {
            if (byte == kEnd) _sequenceHave = 0;
            return byte;
        }
        _sequence[_sequenceHave++] = static_cast<uint8_t>(byte);
    } while (_sequenceHave < Utf8SequenceLength(_sequence[0]));
    code = DecodeUtf8(_sequence[0], _sequence[1], _sequence[2]);
    _sequenceHave = 0;
    return kGot;
}

bool TConsole::ReadLine(Text& line) {
    line.clear();
    _lineTooLong = false;
    const TLineStatus status = ContinueLine(line);
    // A blocking read has no use for "nothing yet": it counts as the end.
    if (status == TLineStatus::Pending) line.clear();
    return status == TLineStatus::Line;
}

TLineStatus TConsole::ContinueLine(Text& line) {
    try {
        for (;;) {
            int32_t code;
            const int got = NextCode(code);
            if (got == kPending) return TLineStatus::Pending;
            if (got == kEnd) {
                line.clear();
                return TLineStatus::Ended;
            }
            // The full 32-bit code is compared: a malformed 65536 is kept as 0.
            if (code == 0 || code == 10) return TLineStatus::Line;
            if (code == 13) continue;
            if (line.size() == _maxLineLength) break;
            line.push_back(static_cast<char16_t>(static_cast<uint32_t>(code)));
        }
    } catch (const std::bad_alloc&) {
    }
    // Give the memory back: the caller stops here.
    Text().swap(line);
    _lineTooLong = true;
    return TLineStatus::TooLong;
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
    if (kBufferSize - _outUsed >= static_cast<size_t>(n)) {
        // Room for all of it: the same bytes and the same flushes as below.
        uint8_t* out = _out.get() + _outUsed;
        _outUsed += static_cast<size_t>(n);
        while (n > 0) *out++ = digits[--n];
        return;
    }
    while (n > 0) PutRaw(digits[--n]);
}

int TConsole::Refill() {
    _inNext = 0;
    _inEnd = _input.Read(_in.get(), kBufferSize);
    if (_inEnd == kNothingYet) {
        _inEnd = 0;
        return kPending;
    }
    return _inEnd != 0 ? kGot : kEnd;
}

}  // namespace duostack
