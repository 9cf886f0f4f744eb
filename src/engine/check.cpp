#include "engine/check.h"

namespace duostack {

namespace {

// A buffer being walked: the main program, or a definition's body (a
// stretch of it). Definitions may nest as deep as the source is long, so
// the walk keeps a stack of these instead of recursing.
struct TWindow {
    int64_t start;
    int64_t end;
    int64_t next;  // where the walk goes on
};

// The walk goes from one paired character to the next through the code's
// partner table, so code without any costs a few reads per 64 positions.
template <typename TVisit>
void Walk(const TCodeBuffer& program, TVisit&& visit) {
    const uint8_t* bytes = program.Bytes();
    std::vector<TWindow> windows{{0, program.Length(), 0}};
    while (!windows.empty()) {
        TWindow& window = windows.back();
        // A body ends just before its "}", which is paired: the search
        // never leaves the window by more than that.
        const int64_t p = program.NextPaired(window.next);
        if (p >= window.end) {
            windows.pop_back();
            continue;
        }
        window.next = p + 1;
        const uint8_t c = bytes[p];
        int64_t e = program.Partner(p);
        if (e < window.start || e >= window.end) e = -1;
        visit(TPairing{p, e, c});
        if (e < 0 || (c != '"' && c != '{')) continue;
        // Quoted text is no code; a body runs as a buffer of its own and
        // its name is no code either.
        window.next = e + 1;
        if (c == '{' && e > p + 2) windows.push_back({p + 2, e, p + 2});
    }
}

}  // namespace

void WalkPairs(const TCodeBuffer& program, const std::function<void(const TPairing&)>& visit) {
    Walk(program, visit);
}

std::vector<TUnmatched> FindUnmatched(const TCodeBuffer& program) {
    std::vector<TUnmatched> out;
    Walk(program, [&out](const TPairing& pairing) {
        if (pairing.partner < 0) out.push_back({pairing.position, pairing.character});
    });
    return out;
}

}  // namespace duostack
