#include "engine/check.h"

namespace duostack {

namespace {

// Definitions may nest as deep as the source is long, so the walk keeps
// its own stack of buffers instead of recursing.
struct TWalk {
    TCodeView code;
    int64_t next;
};

}  // namespace

std::vector<TUnmatched> FindUnmatched(const TCodeBuffer& program) {
    std::vector<TUnmatched> out;
    std::vector<TWalk> walks{{TCodeView{&program, 0, program.Length()}, 0}};
    while (!walks.empty()) {
        TWalk& walk = walks.back();
        if (walk.next >= walk.code.length) {
            walks.pop_back();
            continue;
        }
        const TCodeView code = walk.code;
        const int64_t p = walk.next++;
        const uint8_t c = code.At(p);
        switch (c) {
            case '"':
            case '{': {
                const int64_t e = code.Partner(p);
                if (e < 0) {
                    out.push_back({code.offset + p, c});
                    break;
                }
                walk.next = e + 1;
                // The body runs as a buffer of its own; the name is no code.
                if (c == '{' && e > p + 2) {
                    walks.push_back({TCodeView{code.root, code.offset + p + 2, e - p - 2}, 0});
                }
                break;
            }
            case '[':
            case ']':
            case '(':
            case ')':
            case '}':
                if (code.Partner(p) < 0) out.push_back({code.offset + p, c});
                break;
            default: break;
        }
    }
    return out;
}

}  // namespace duostack
