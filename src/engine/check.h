// A static look at a program for pairs that cannot be completed, so a
// mistake shows up before a jump happens to search for the missing partner.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/machine.h"

namespace duostack {

struct TUnmatched {
    int64_t position;  // in the main code buffer
    uint8_t character;
};

// Walks `program` the way it is read when run from its start:
// - a double quote opens text that ends at the next double quote; what lies
//   between is text, not code, and is not examined. A quote with no later
//   quote is unmatched.
// - "{" takes the next character as the macro's name and its body up to the
//   partner "}"; the body is walked the same way as a buffer of its own
//   (partners outside it do not count, as when the macro runs), recursively.
//   A "{" without its "}" is unmatched.
// - "[", "]", "(", ")" and a "}" outside a definition are unmatched when the
//   buffer they stand in has no partner for them, whether or not a jump
//   would ever search for it.
// Each position is looked at in exactly one buffer, so none is reported
// twice. The result is in ascending position order.
std::vector<TUnmatched> FindUnmatched(const TCodeBuffer& program);

// A paired character as that walk reads it: positions in the main code
// buffer; `partner` is -1 when the buffer it stands in has none.
struct TPairing {
    int64_t position;
    int64_t partner;
    uint8_t character;
};

// The walk itself: calls `visit` for every double quote, brace and bracket
// read as code, in ascending position order. FindUnmatched keeps those
// without a partner; an editor also wants the others.
void WalkPairs(const TCodeBuffer& program, const std::function<void(const TPairing&)>& visit);

}  // namespace duostack
