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

void WalkPairs(const TCodeBuffer& program, const std::function<void(const TPairing&)>& visit) {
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
            case '{':
            case '[':
            case ']':
            case '(':
            case ')':
            case '}': {
                const int64_t e = code.Partner(p);
                visit(TPairing{code.offset + p, e < 0 ? -1 : code.offset + e, c});
                if (e < 0 || (c != '"' && c != '{')) break;
                // Quoted text is no code; a body runs as a buffer of its own
                // and its name is no code either.
                walk.next = e + 1;
                if (c == '{' && e > p + 2) {
                    walks.push_back({TCodeView{code.root, code.offset + p + 2, e - p - 2}, 0});
                }
                break;
            }
            default: break;
        }
    }
}

std::vector<TUnmatched> FindUnmatched(const TCodeBuffer& program) {
    std::vector<TUnmatched> out;
    WalkPairs(program, [&out](const TPairing& pairing) {
        if (pairing.partner < 0) out.push_back({pairing.position, pairing.character});
    });
    return out;
}

}  // namespace duostack
