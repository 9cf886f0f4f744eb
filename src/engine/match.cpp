/*
 * Walks from a paired character in its scan's direction, counting nesting, until the depth returns
 * to zero.
 */
#include "engine/match.h"

namespace duostack {

int64_t FindMatch(const TCodeView& code, int64_t start, char16_t opening, char16_t closing,
                  int direction) {
    int64_t depth = 1;
    for (int64_t p = start + direction;; p += direction) {
        if (p >= code.length || p < 0) return -1;
        const char16_t c = code.At(p);
        // Equal characters, as for quotes, never nest: the next one ends the scan.
        if (c == opening && opening != closing) ++depth;
        if (c == closing) --depth;
        if (depth == 0) return p;
    }
}

// `p` must be 0 to length - 1, since it is read before any bounds test.
int64_t ScanPartner(const TCodeView& code, int64_t p) {
    const TScan* scan = ScanOf(code.At(p));
    return scan == nullptr ? -1
                           : FindMatch(code, p, scan->character, scan->sought, scan->direction);
}

}  // namespace duostack
