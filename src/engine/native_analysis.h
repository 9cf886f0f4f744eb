// What a loop does to the stacks in one round, found from the command table
// before any machine code is made: which loops the native tier takes, the
// cells a round needs and makes on each stack, and which of them may stay in
// registers from round to round. Platform-neutral: a backend lowers what
// this accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/commands.h"

namespace duostack {

class TMachine;

// A round's shape on one stack, in cells, relative to where its top and
// bottom stood when the round began.
struct TRoundShape {
    int need = 0;    // cells a round needs on entry
    int rise = 0;    // highest the top goes above where it began
    int fall = 0;    // lowest the bottom goes below where it began (<= 0)
    int deep = 0;    // cells below the entry top that a round touches
    int endTop = 0;  // where the top ends a round
    int endBottom = 0;
    bool cached = false;  // the top `deep` cells stay in registers between rounds
    // Cells a round can use up: the checks that must be made again each round.
    bool Shrinks() const { return endTop - endBottom < 0; }
    bool Climbs() const { return endTop > 0; }
    bool Sinks() const { return endBottom < 0; }
};

// A loop the tier takes: the ops of its body as the macro table makes them
// now, and the shape of a round on stack 0 (active on entry) and stack 1.
struct TLoopPlan {
    std::vector<TOp> body;  // one op a position
    TOp close;              // WhileClose or UntilClose
    TRoundShape shape[2];
    // Steps of a round: the body and both brackets.
    uint32_t RoundSteps() const { return static_cast<uint32_t>(body.size() + 2); }
};

// Longer bodies are left to the interpreter: their code could outgrow what
// one compile may take.
inline constexpr int64_t kMaxLoopBody = 512;

// Reads or changes the top cell and nothing else of the stacks.
constexpr bool OnTheTop(TOp op) {
    const TCategory category = CategoryOf(op);
    return category == TCategory::Top || category == TCategory::Write;
}
// What a skip may leave out without the stacks' shape depending on it.
constexpr bool Skippable(TOp op) { return op == TOp::Nop || OnTheTop(op); }

// The plan of the loop whose body is `body[0..n)` and whose closing bracket
// is `body[n]`, with the top `cache` cells of a stack kept in registers
// where its top ends a round where it began (cache false: none kept); no
// plan when the body has something the tier does not take.
std::optional<TLoopPlan> PlanLoop(const uint8_t* body, int64_t n, const TMachine& machine,
                                  bool cache);

}  // namespace duostack
