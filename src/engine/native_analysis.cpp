#include "engine/native_analysis.h"

#include <algorithm>

#include "engine/machine.h"

namespace duostack {

namespace {

// Cells held in registers between rounds: at most this many a stack.
constexpr int kMaxCached = 3;

// Whether the tier lowers `op` inside a loop body; the closing bracket is
// taken apart.
bool Lowered(TOp op) {
    switch (CategoryOf(op)) {
        case TCategory::None: return op == TOp::Nop;
        case TCategory::Push:
        case TCategory::Move:
        case TCategory::Top:
        case TCategory::Pair:
        case TCategory::Count:
        case TCategory::Skip:
        case TCategory::Write:
        case TCategory::Mode:
        case TCategory::Copy: return true;
        case TCategory::Define: return op == TOp::EndDefine;
        // Nested loops, input, definitions and text are the interpreter's.
        case TCategory::Jump:
        case TCategory::Read:
        case TCategory::Quote: return false;
    }
    return false;
}

}  // namespace

std::optional<TLoopPlan> PlanLoop(const uint8_t* bytes, int64_t n, const TMachine& m, bool cache) {
    if (n < 0 || n > kMaxLoopBody) return std::nullopt;
    TLoopPlan plan;
    plan.body.reserve(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
        const TOp op = m.Dispatch(false, bytes[j]);
        // "}" runs as nothing; taken as Nop so no lowering needs a case for it.
        plan.body.push_back(op == TOp::EndDefine ? TOp::Nop : op);
        if (!Lowered(op)) return std::nullopt;
    }
    plan.close = m.Dispatch(false, bytes[n]);
    if (plan.close != TOp::WhileClose && plan.close != TOp::UntilClose) return std::nullopt;

    int top[2] = {0, 0}, bottom[2] = {0, 0}, lowest[2] = {0, 0};
    int cur = 0;
    struct TMove {
        int stack, top, count;
    };
    std::vector<TMove> moves;  // each "s": where it stands
    auto touch = [&](int i, int depth) {
        lowest[i] = std::min(lowest[i], top[i] - depth);
        plan.shape[i].need = std::max(plan.shape[i].need, depth - (top[i] - bottom[i]));
    };
    auto rise = [&](int i, int by) {
        top[i] += by;
        plan.shape[i].rise = std::max(plan.shape[i].rise, top[i]);
    };
    for (int64_t j = 0; j <= n; ++j) {
        const TOp op = j == n ? plan.close : plan.body[static_cast<size_t>(j)];
        if (op == TOp::Nop) continue;
        switch (CategoryOf(op)) {
            case TCategory::Mode: cur ^= 1; continue;
            case TCategory::Skip:
                // Only before what leaves the stacks' shape alone either
                // way, or before the closing bracket.
                if (j + 1 < n && !Skippable(plan.body[static_cast<size_t>(j + 1)])) {
                    return std::nullopt;
                }
                break;
            case TCategory::Jump:
                // The round must end on the stack it began on.
                if (cur != 0) return std::nullopt;
                break;
            default: break;
        }
        const TShape shape = ShapeOf(op);
        if (op == TOp::BottomToTop) {
            // It reads the bottom, not the top: the cells it needs are
            // settled for all moves at once below.
            moves.push_back({cur, top[cur], top[cur] - bottom[cur]});
            rise(cur, shape.top);
            bottom[cur] += shape.bottom;
            continue;
        }
        touch(cur, shape.need);
        rise(cur, shape.top);
        bottom[cur] += shape.bottom;
        plan.shape[cur].fall = std::min(plan.shape[cur].fall, bottom[cur]);
        if (shape.other != 0) rise(cur ^ 1, shape.other);
    }
    for (int i = 0; i < 2; ++i) {
        TRoundShape& shape = plan.shape[i];
        shape.deep = -lowest[i];
        shape.endTop = top[i];
        shape.endBottom = bottom[i];
        shape.cached = cache && top[i] == 0 && shape.deep <= kMaxCached;
        // Cells kept in registers are loaded on entry, so they must be
        // there then, not only after "$" has moved one under them.
        if (shape.cached) shape.need = std::max(shape.need, shape.deep);
    }
    // "s" moves a cell only on three or more, and the bottom it takes must
    // lie below every cell the model may hold in a register.
    for (const TMove& move : moves) {
        const int held = plan.shape[move.stack].deep + move.top + 1;
        plan.shape[move.stack].need =
            std::max(plan.shape[move.stack].need, std::max(3, held) - move.count);
    }
    return plan;
}

}  // namespace duostack
