#include "engine/runnable.h"

namespace duostack {

TRunnable::TRunnable(const TCodeBuffer& code) : _can(static_cast<size_t>(code.Length()), false) {
    const uint8_t* bytes = code.Bytes();
    const int64_t length = code.Length();
    // The end of each definition body the scan is inside, innermost last: a
    // body runs as code of its own, whose partners must lie within it.
    std::vector<int64_t> ends{length};
    int64_t p = 0;
    while (p < length) {
        if (p == ends.back()) {
            ends.pop_back();  // the closing brace of a definition
            ++p;
            continue;
        }
        _can[static_cast<size_t>(p)] = true;
        const int64_t partner = code.Partner(p);
        const bool within = partner > p && partner < ends.back();
        if (bytes[p] == '"' && within) {
            p = partner + 1;  // the text and its closing quote
        } else if (bytes[p] == '{' && within) {
            ends.push_back(partner);
            p += partner == p + 1 ? 1 : 2;  // past the name, unless it is the "}"
        } else {
            ++p;
        }
    }
}

}  // namespace duostack
