// Texts and the conversions between texts and numbers that the host and the
// commands rely on. A text is a sequence of 16-bit character codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace duostack {

using Text = std::u16string;
using TextView = std::u16string_view;

// The one-character text whose code is the low 16 bits of `code` (0 included).
Text CharText(int32_t code);

// `value` in decimal: digits, a leading "-" for negatives, nothing else.
Text DecimalText(int32_t value);

// The number at the start of `s`: optional white space, one optional sign,
// then decimal digits, "%" and binary digits, or "$" and hex digits. Signed
// 32-bit arithmetic that wraps; never fails (no number gives 0).
int32_t ParseInt(TextView s);

// -1 for the empty text, otherwise the first code (0 to 65535).
int32_t FirstCode(TextView s);

// Truncation toward zero; every result outside the 32-bit range, infinities
// and NaN included, gives INT32_MIN (the processor's "integer indefinite").
int32_t TruncToInt(double x);

// Each byte becomes one character with that byte's value as its code.
Text BytesToText(std::string_view bytes);

// The text's codes as UTF-8, encoded code by code exactly as the console
// writes them (no surrogate pairing), without line-feed expansion.
std::string TextToUtf8(TextView text);

}  // namespace duostack
