/*
 * Rewrites each byte as the UTF-8 form of the code point with the same number, so 0xE9 becomes
 * 0xC3 0xA9.
 */
#include "support/process.h"

namespace duostack::testing {

std::string Latin1ToUtf8(const std::string& bytes) {
    std::string out;
    for (const char ch : bytes) {
        const unsigned char b = static_cast<unsigned char>(ch);
        if (b < 128) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 63)));
        }
    }
    return out;
}

}  // namespace duostack::testing
