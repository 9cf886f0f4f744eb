// Feeds arbitrary bytes to the console's line and character reading, and
// arbitrary texts and numbers to the text conversions.
//
// Input layout: the first byte picks how many bytes the source hands over
// per read (1 to 256, so refills fall everywhere in a sequence); the rest is
// standard input. The results are compared with a plain decoder written
// straight from the decoding table.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "console/console.h"

namespace duostack {
namespace {

constexpr size_t kMaxLineLength = 64;

// Hands over at most `chunk` bytes per read.
class TChunkedSource final : public TByteSource {
public:
    TChunkedSource(std::string_view bytes, size_t chunk) : _bytes(bytes), _chunk(chunk) {}
    size_t Read(uint8_t* buffer, size_t capacity) override {
        const size_t n = std::min({capacity, _chunk, _bytes.size()});
        if (n != 0) std::memcpy(buffer, _bytes.data(), n);
        _bytes.remove_prefix(n);
        return n;
    }

private:
    std::string_view _bytes;
    size_t _chunk;
};

struct TDecoded {
    std::vector<int32_t> codes;
    bool cutShort = false;  // the input ended inside a sequence
};

TDecoded Decode(std::string_view in) {
    TDecoded d;
    const auto* b = reinterpret_cast<const uint8_t*>(in.data());
    size_t i = 0;
    while (i < in.size()) {
        const int a = b[i];
        const size_t need = a < 128 ? 1 : a < 224 ? 2 : 3;
        if (i + need > in.size()) {
            d.cutShort = true;
            break;
        }
        if (a < 128) {
            d.codes.push_back(a);
        } else if (a < 224) {
            d.codes.push_back((a - 192) * 64 + (b[i + 1] - 128));
        } else if (a < 240) {
            d.codes.push_back((a - 224) * 4096 + (b[i + 1] - 128) * 64 + (b[i + 2] - 128));
        } else {
            d.codes.push_back(0);
        }
        i += need;
    }
    return d;
}

struct TLines {
    std::vector<Text> lines;
    bool tooLong = false;  // reading stopped at a line past the limit
};

// Lines end at code 0 or 10 (compared before the cut to 16 bits); 13 is
// dropped; a line without its end is never delivered.
TLines SplitLines(const std::vector<int32_t>& codes, size_t maxLength) {
    TLines out;
    Text line;
    for (const int32_t code : codes) {
        if (code == 0 || code == 10) {
            out.lines.push_back(line);
            line.clear();
        } else if (code != 13) {
            if (line.size() == maxLength) {
                out.tooLong = true;
                return out;
            }
            line.push_back(static_cast<char16_t>(static_cast<uint32_t>(code)));
        }
    }
    return out;
}

Text Ascii(std::string_view s) { return Text(s.begin(), s.end()); }

std::string Hex(uint32_t v, bool lower) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[v % 16]);
        v /= 16;
    } while (v != 0);
    return out;
}

std::string Binary(uint32_t v) {
    std::string out;
    do {
        out.insert(out.begin(), static_cast<char>('0' + v % 2));
        v /= 2;
    } while (v != 0);
    return out;
}

// Every way of writing v must read back as v, whatever follows it that is
// not a digit of its base.
void CheckNumberRoundTrip(uint32_t bits, const Text& tail, TConsole& console, TStringSink& sink) {
    const int32_t v = static_cast<int32_t>(bits);
    const Text decimal = DecimalText(v);
    FUZZ_CHECK(ParseInt(decimal) == v);
    FUZZ_CHECK(ParseInt(u" \t\r\n\v\f" + decimal) == v);
    if (v >= 0) {
        // One sign at most: these only for a decimal text without its own.
        FUZZ_CHECK(ParseInt(u"+" + decimal) == v);
        FUZZ_CHECK(ParseInt(u"-" + decimal) == static_cast<int32_t>(0u - bits));
    }
    FUZZ_CHECK(ParseInt(u"$" + Ascii(Hex(bits, false))) == v);
    FUZZ_CHECK(ParseInt(u"$" + Ascii(Hex(bits, true))) == v);
    FUZZ_CHECK(ParseInt(u"-$" + Ascii(Hex(bits, true))) == static_cast<int32_t>(0u - bits));
    FUZZ_CHECK(ParseInt(u"%" + Ascii(Binary(bits))) == v);
    if (tail.empty() || tail[0] < u'0' || tail[0] > u'9') FUZZ_CHECK(ParseInt(decimal + tail) == v);

    // The console's number writer gives the same digits as DecimalText.
    sink.Clear();
    console.WriteDecimal(bits);
    console.Flush();
    FUZZ_CHECK(sink.Bytes() == std::to_string(bits));
    if (v >= 0) FUZZ_CHECK(sink.Bytes() == TextToUtf8(decimal));
}

// Out-of-range doubles give INT32_MIN; the rest truncate toward zero.
void CheckTrunc(double x) {
    const int32_t r = TruncToInt(x);
    if (std::isfinite(x) && x > -2147483649.0 && x < 2147483647.5) {
        FUZZ_CHECK(static_cast<double>(r) == std::trunc(x));
    } else {
        FUZZ_CHECK(r == INT32_MIN);
    }
}

}  // namespace
}  // namespace duostack

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace duostack;
    if (size == 0) return 0;
    const size_t chunk = static_cast<size_t>(data[0]) + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const TDecoded decoded = Decode(input);

    // Character by character.
    {
        TChunkedSource source(input, chunk);
        TStringSink sink;
        TConsole console(source, sink);
        for (const int32_t expected : decoded.codes) {
            int32_t code = INT32_MAX;
            FUZZ_CHECK(console.ReadChar(code));
            FUZZ_CHECK(code == expected);
        }
        int32_t code = INT32_MAX;
        FUZZ_CHECK(!console.ReadChar(code));
    }

    // Line by line, with and without a length limit, through both entry
    // points; each prompt is flushed before its line is read.
    std::vector<Text> lines;
    for (const size_t limit : {size_t{0}, kMaxLineLength}) {
        const TLines expected = SplitLines(decoded.codes, limit == 0 ? SIZE_MAX : limit);
        TChunkedSource source(input, chunk);
        TStringSink sink;
        TConsole console(source, sink, TConsoleOptions{.maxLineLength = limit});
        std::vector<Text> got;
        Text line;
        for (bool prompt = false;; prompt = !prompt) {
            const bool read = prompt ? console.InputLine(u">\u00e9", line) : console.ReadLine(line);
            if (!read) break;
            got.push_back(line);
        }
        FUZZ_CHECK(line.empty());
        FUZZ_CHECK(got == expected.lines);
        FUZZ_CHECK(console.LineTooLong() == expected.tooLong);
        std::string prompts;
        for (size_t i = 1; i <= got.size(); i += 2) prompts += ">\xc3\xa9";
        FUZZ_CHECK(sink.Bytes() == prompts);
        if (limit == 0) lines = got;
    }

    // A line written back and read again is the same line, unless it holds
    // a code that ends a line or is dropped from one.
    TStringSource none;
    TStringSink sink;
    TConsole console(none, sink);
    std::string written;
    std::vector<const Text*> kept;
    for (const Text& line : lines) {
        ParseInt(line);
        FUZZ_CHECK(FirstCode(line) == (line.empty() ? -1 : static_cast<int32_t>(line[0])));
        if (line.find_first_of(Text{0, 10, 13}) != Text::npos) continue;
        sink.Clear();
        console.WriteText(line);
        console.Flush();
        FUZZ_CHECK(sink.Bytes() == TextToUtf8(line));
        written += sink.Bytes() + "\n";
        kept.push_back(&line);
    }
    TStringSource again(written);
    TConsole reader(again, sink);
    for (const Text* line : kept) {
        Text back;
        FUZZ_CHECK(reader.ReadLine(back));
        FUZZ_CHECK(back == *line);
    }

    // Numbers and doubles taken from the start of the raw bytes (a few per
    // input: each costs far more than a byte of reading).
    for (size_t i = 0; i + 4 <= std::min<size_t>(input.size(), 64); i += 4) {
        uint32_t bits;
        std::memcpy(&bits, input.data() + i, 4);
        const Text tail = lines.empty() ? Text() : lines[(i / 4) % lines.size()];
        CheckNumberRoundTrip(bits, tail, console, sink);
    }
    for (size_t i = 0; i + 8 <= std::min<size_t>(input.size(), 64); i += 8) {
        double x;
        std::memcpy(&x, input.data() + i, 8);
        CheckTrunc(x);
    }
    return 0;
}
