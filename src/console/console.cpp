#include "console/console.h"

#include <array>
#include <cstring>
#include <new>

namespace duostack {

TConsole::TConsole(TByteSource& input, TByteSink& output, TConsoleOptions options)
    : _input(input),
      _output(output),
      _expandLineFeeds(options.expandLineFeeds),
      _interactive(output.IsInteractive()),
      _plainLineFeeds(!_expandLineFeeds && !_interactive),
      _maxLineLength(options.maxLineLength == 0 ? Text().max_size() : options.maxLineLength),
      _out(new uint8_t[kBufferSize]) {}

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
    // Only Pending keeps the line open; after any other status the next call clears the text and
    // prompts again.
    if (status != TLineStatus::Pending) _lineActive = false;
    return status;
}

int TConsole::NextCode(int32_t& code) {
    // The sequence is collected byte by byte so that a source running dry
    // in the middle of it loses nothing.
    do {
        const int byte = NextByte();
        if (byte < 0) {
            // At the end of input an incomplete sequence is dropped, while on kPending it stays
            // for the next call.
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
            // Testing before the append lets a line of exactly the limit through: with 1024, only
            // the 1025th kept code fails. Codes 13 were skipped above and do not count. The rest
            // of a line that is too long stays unread in the input.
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
    // The buffer is emptied even after a refusal, so PutRaw always finds room and later output is
    // silently dropped.
    if (!_writeFailed && !_output.Write(_out.get(), _outUsed)) _writeFailed = true;
    _outUsed = 0;
}

void TConsole::WriteEncoded(uint16_t code) {
    uint8_t bytes[3];
    const int n = EncodeUtf8(code, bytes);
    for (int i = 0; i < n; ++i) PutByte(bytes[i]);
}

namespace {

// "00" to "99": two digits a division.
constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

int DecimalLength(uint32_t value) {
    if (value < 100000) {
        if (value < 100) return value < 10 ? 1 : 2;
        return value < 1000 ? 3 : value < 10000 ? 4 : 5;
    }
    // One level of recursion is enough: 4294967295 / 100000 is 42949, giving 5 + 5 = 10 digits.
    return 5 + DecimalLength(value / 100000);
}

// Writes the digits of `value` so that the last one ends just before `end`.
void PutDigits(uint32_t value, uint8_t* end) {
    // Works from the right: 12345 stores "45", then "23", and leaves 1 for the single-digit
    // branch, which also writes the "0" of value 0.
    while (value >= 100) {
        const uint32_t rest = value / 100;
        end -= 2;
        std::memcpy(end, &kDigitPairs[2 * (value - rest * 100)], 2);
        value = rest;
    }
    if (value >= 10) {
        std::memcpy(end - 2, &kDigitPairs[2 * value], 2);
    } else {
        end[-1] = static_cast<uint8_t>('0' + value);
    }
}

}  // namespace

void TConsole::WriteDecimal(uint32_t value) {
    const int n = DecimalLength(value);
    if (kBufferSize - _outUsed >= static_cast<size_t>(n)) {
        // Room for all of it: the same bytes and the same flushes as below.
        _outUsed += static_cast<size_t>(n);
        PutDigits(value, _out.get() + _outUsed);
        return;
    }
    WriteDigitsSlowly(value, n);
}

// PutRaw flushes whenever the buffer is full, so a number may be split: with 3 bytes free, 12345
// puts "123" before the flush and "45" after it.
void TConsole::WriteDigitsSlowly(uint32_t value, int length) {
    uint8_t digits[10];
    PutDigits(value, digits + length);
    for (int i = 0; i < length; ++i) PutRaw(digits[i]);
}

int TConsole::Refill() {
    // Made at the first read: most runs read nothing, and a start is
    // cheaper for each page it leaves untouched.
    if (!_in) _in.reset(new uint8_t[kBufferSize]);
    _inNext = 0;
    _inEnd = _input.Read(_in.get(), kBufferSize);
    if (_inEnd == kNothingYet) {
        _inEnd = 0;
        return kPending;
    }
    return _inEnd != 0 ? kGot : kEnd;
}

}  // namespace duostack
