#include "engine/check.h"

#include <algorithm>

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

// The walk's rare turns, out of its loop so that the loop keeps its values
// in registers.
[[gnu::noinline]] void Enter(std::vector<TWindow>& outer, TWindow& window, TWindow body) {
    outer.push_back(window);
    window = body;
}

[[gnu::noinline]] void Leave(std::vector<TWindow>& outer, TWindow& window, int64_t p) {
    do {
        window = outer.back();
        outer.pop_back();
    } while (p >= window.end);
}

// Whether a distance is 0 (no partner); in a form the compiler vectorizes.
template <typename TDistance>
bool AnyZero(const TDistance* distances, int count) {
    int zeros = 0;
    for (int i = 0; i < count; ++i) zeros |= distances[i] == 0;
    return zeros != 0;
}

// One pass over the paired characters in order, with a window on the stack
// for every definition body around the current one: a character is code,
// and visited, when it lies in the innermost window past what the walk
// skipped there (quoted text, a body's name, the body itself).
// `kUnmatchedOnly`: the caller wants only pairings without a partner, so a
// word of marks at the top level (whose window holds every partner) with no
// brace or quote among them (nothing that moves a window) needs no more
// than a look for a zero distance.
template <bool kUnmatchedOnly, typename TVisit>
void Walk(const TCodeBuffer& program, TVisit&& visit) {
    const uint8_t* bytes = program.Bytes();
    const int64_t length = program.Length();
    // The innermost window, and the ones around it.
    TWindow window{0, length, 0};
    std::vector<TWindow> outer;
    auto one = [&](int64_t p, int64_t e) {
        if (p >= window.end) [[unlikely]] Leave(outer, window, p);
        if (p < window.next) return;
        const uint8_t c = bytes[p];
        if (e < window.start || e >= window.end) e = -1;
        visit(TPairing{p, e, c});
        if (e < 0 || (c != kQuoteCharacter && c != kDefineCharacter)) [[likely]] return;
        // Quoted text is no code; a body runs as a buffer of its own and
        // its name is no code either.
        window.next = e + 1;
        if (c == kDefineCharacter && e > p + 2) Enter(outer, window, {p + 2, e, p + 2});
    };
    program.ForEachPairedWord([&](int64_t at, uint64_t marks, const auto* distances) {
        if constexpr (kUnmatchedOnly) {
            if (outer.empty() &&
                (marks & MarkBracesAndQuotes(bytes + at, std::min<int64_t>(64, length - at))) == 0) {
                if (!AnyZero(distances, CountBits(marks))) [[likely]] return;
            }
        }
        TPartnerTable::VisitWord(at, marks, distances, one);
    });
}

[[gnu::noinline]] void Add(std::vector<TUnmatched>& out, int64_t position, uint8_t character) {
    out.push_back({position, character});
}

}  // namespace

void WalkPairs(const TCodeBuffer& program, const std::function<void(const TPairing&)>& visit) {
    Walk<false>(program, visit);
}

std::vector<TUnmatched> FindUnmatched(const TCodeBuffer& program) {
    std::vector<TUnmatched> out;
    Walk<true>(program, [&out](const TPairing& pairing) {
        if (pairing.partner < 0) [[unlikely]] Add(out, pairing.position, pairing.character);
    });
    return out;
}

}  // namespace duostack
