#include "console/text.h"

#include <cmath>

#include "console/utf8.h"

namespace duostack {

Text CharText(int32_t code) { return Text(1, static_cast<char16_t>(static_cast<uint32_t>(code))); }

Text DecimalText(int32_t value) {
    // Work on the unsigned magnitude so INT32_MIN needs no special path.
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    char16_t digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    Text out;
    out.reserve(static_cast<size_t>(n) + 1);
    if (value < 0) out.push_back(u'-');
    while (n > 0) out.push_back(digits[--n]);
    return out;
}

namespace {

// Character classes cover codes 0 to 255 only; larger codes belong to none.
bool IsSpace(char16_t c) { return c == 32 || (c >= 9 && c <= 13); }

int HexDigit(char16_t c) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace

int32_t ParseInt(TextView s) {
    const size_t n = s.size();
    size_t i = 0;
    while (i < n && IsSpace(s[i])) ++i;
    if (i == n) return 0;
    const char16_t sign = s[i];
    if (sign == u'+' || sign == u'-') ++i;
    if (i == n) return 0;

    // Unsigned arithmetic gives the specified 32-bit wrap-around without
    // signed overflow.
    uint32_t v = 0;
    if (s[i] == u'%') {
        for (++i; i < n && (s[i] == u'0' || s[i] == u'1'); ++i) v = v * 2 + (s[i] - u'0');
    } else if (s[i] == u'$') {
        for (++i; i < n; ++i) {
            const int d = HexDigit(s[i]);
            if (d < 0) break;
            v = v * 16 + static_cast<uint32_t>(d);
        }
    } else {
        for (; i < n && s[i] >= u'0' && s[i] <= u'9'; ++i) v = v * 10 + (s[i] - u'0');
    }
    if (sign == u'-') v = 0u - v;
    return static_cast<int32_t>(v);
}

int32_t FirstCode(TextView s) { return s.empty() ? -1 : static_cast<int32_t>(s[0]); }

int32_t TruncToInt(double x) {
    // The processor converts to the nearest integer and then steps toward
    // zero; every nearest integer outside the 32-bit range, and every NaN or
    // infinity, gives INT32_MIN. Hence the bounds, asymmetric at the top.
    if (!(x > -2147483649.0 && x < 2147483647.5)) return INT32_MIN;
    return static_cast<int32_t>(std::trunc(x));
}

Text BytesToText(std::string_view bytes) {
    Text out(bytes.size(), u'\0');
    for (size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
    return out;
}

std::string TextToUtf8(TextView text) {
    std::string out;
    out.reserve(text.size());
    for (const char16_t c : text) {
        uint8_t buf[3];
        const int n = EncodeUtf8(c, buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    return out;
}

}  // namespace duostack
