#include "engine/compiled.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace duostack {

namespace {

struct TEffect {
    uint8_t need;  // cells the op needs to run unchecked
    int8_t delta;  // how it changes the count
    bool ends;     // the block ends after it
    int8_t rise;   // how it moves the top (not the count: "$" and "s")
};

// From the shape of the op it stands for; a block entry and a step of the
// step-at-a-time loop end their block.
constexpr TEffect EffectOf(TFastOp op) {
    constexpr TOp kShapes[] = {
#define DUOSTACK_FAST_X(name, shape) TOp::shape,
        DUOSTACK_ALL_FAST_OPS(DUOSTACK_FAST_X)
#undef DUOSTACK_FAST_X
    };
    const TShape shape = ShapeOf(kShapes[static_cast<uint8_t>(op)]);
    return {static_cast<uint8_t>(shape.need), static_cast<int8_t>(shape.Delta()), shape.ends,
            shape.top};
}

// The fast op of a command that takes one position and reads nothing
// around it; false for the others.
bool SingleOp(TOp op, TSlot& slot) {
    switch (CategoryOf(op)) {
        case TCategory::None:
            if (op != TOp::Nop) return false;
            slot.op = TFastOp::Nop;
            return true;
        case TCategory::Define:
            if (op != TOp::EndDefine) return false;
            slot.op = TFastOp::Nop;
            return true;
        case TCategory::Push: slot.op = TFastOp::PushConst, slot.arg = 0; return true;
        case TCategory::Top:
            // Runs of these fold (Decode); one alone is the fold of one.
            switch (AsTop(op)) {
                case TTopOp::Increment: slot.op = TFastOp::AddK, slot.arg = 1; return true;
                case TTopOp::Decrement: slot.op = TFastOp::AddK, slot.arg = 65535; return true;
                case TTopOp::Double: slot.op = TFastOp::ShiftLeft, slot.arg = 1; return true;
                case TTopOp::Halve: slot.op = TFastOp::ShiftRight, slot.arg = 1; return true;
                case TTopOp::Rotate: slot.op = TFastOp::RotateK, slot.arg = 1; return true;
                default: slot.op = FastOpOf(AsTop(op)); return true;
            }
        case TCategory::Pair: slot.op = FastOpOf(AsPair(op)); return true;
        case TCategory::Move:
            switch (AsMove(op)) {
                case TMoveOp::Drop: slot.op = TFastOp::Drop; return true;
                case TMoveOp::DropSecond: slot.op = TFastOp::DropSecond; return true;
                case TMoveOp::Swap: slot.op = TFastOp::Swap; return true;
                case TMoveOp::TopToBottom:
                case TMoveOp::BottomToTop: return false;  // they move the bottom: decoded apart
            }
            return false;
        case TCategory::Count: slot.op = TFastOp::CountCells; return true;
        case TCategory::Write:
            switch (AsWrite(op)) {
                case TWriteOp::WriteNumber: slot.op = TFastOp::WriteNumber; return true;
                case TWriteOp::WriteCharacter: slot.op = TFastOp::WriteCharacter; return true;
            }
            return false;
        case TCategory::Copy: slot.op = TFastOp::CopyToOther; return true;
        case TCategory::Jump:
        case TCategory::Skip:
        case TCategory::Read:
        case TCategory::Quote:
        case TCategory::Mode: return false;
    }
    return false;
}

// The value of cell `v` after the one-cell command `op`, for folding.
bool Fold(TOp op, int32_t& v) {
    if (CategoryOf(op) != TCategory::Top) return false;
    v = TopValue(AsTop(op), static_cast<Cell>(v));
    return true;
}

int32_t PartnerDistance(const TCodeBuffer& root, int64_t p) {
    const int64_t q = root.Partner(p);
    if (q < 0) return 0;
    const int64_t d = q - p;
    if (d > std::numeric_limits<int32_t>::max() || d < std::numeric_limits<int32_t>::min()) return 0;
    return static_cast<int32_t>(d);
}

}  // namespace

std::unique_ptr<TCompiledForm> TCompiledForm::Create(const TCodeBuffer& root) {
    // Zeroed pages are only touched where code is decoded, so a huge
    // program that runs a little, or runs once, costs little.
    const size_t count = static_cast<size_t>(root.Length()) + 1;
    try {
        TBlock slots(count * sizeof(TSlot));
        TBlock heat(count / kBlockSpan + 1);
        return std::unique_ptr<TCompiledForm>(
            new TCompiledForm(root, std::move(slots), std::move(heat)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

TCompiledForm::~TCompiledForm() = default;

void TCompiledForm::Invalidate(uint64_t version) {
    _seenVersion = version;
    if (++_gen == 0) {
        // After 2^32 changes old generations would match again.
        std::memset(static_cast<void*>(_slots), 0,
                    (static_cast<size_t>(_root->Length()) + 1) * sizeof(TSlot));
        _gen = 1;
    }
}

bool TCompiledForm::BlockStart(int64_t p) const {
    if (p % kBlockSpan == 0 || p >= _root->Length()) return true;
    const uint8_t* bytes = _root->Bytes();
    // After a closing bracket, so that a loop's last block checks only what
    // its rounds run, not what follows the loop.
    if (bytes[p] == kEndDefineCharacter) return true;
    return p > 0 && (bytes[p - 1] == kWhileCloseCharacter || bytes[p - 1] == kUntilCloseCharacter);
}

void TCompiledForm::Decode(const TMachine& m, int64_t p) {
    Heat(p) = THeat::Decoded;
    const uint8_t* bytes = _root->Bytes();
    const int64_t length = _root->Length();
    int64_t chain[kBlockSpan];
    int count = 0;
    int64_t tail = -1;  // a valid slot the chain runs into

    for (;;) {
        TSlot& slot = _slots[p];
        slot = TSlot{};
        slot.gen = _gen;
        slot.length = 1;
        slot.steps = 1;
        const uint8_t c = bytes[p];
        const TOp op = m.Dispatch(false, c);
        // An instruction that a skip may leave out stands alone, so that a
        // skip always passes exactly one slot.
        const bool mayFuse = p == 0 || (bytes[p - 1] != '?' && bytes[p - 1] != '!' &&
                                        m.Dispatch(false, bytes[p - 1]) != TOp::Invoke);
        // How far a run of ops may reach: never into the next block.
        auto fusable = [&](int64_t q) {
            return mayFuse && q < length && !BlockStart(q) && !Stop(q);
        };
        auto fold = [&](TFastOp fast, auto step) {
            slot.op = fast;
            int64_t q = p + 1;
            while (fusable(q) && step(m.Dispatch(false, bytes[q]))) ++q;
            slot.length = slot.steps = static_cast<uint8_t>(q - p);
        };

        switch (op) {
            case TOp::Invoke:
                slot.op = TFastOp::Invoke;
                slot.arg = c;
                break;
            case TOp::Raw:
                if (fusable(p + 1) && SingleOp(m.Dispatch(true, bytes[p + 1]), slot)) {
                    // "_c" runs c's command: one slot of two steps.
                    slot.length = slot.steps = 2;
                } else {
                    slot.op = TFastOp::Raw;
                }
                break;
            case TOp::Nop:
            case TOp::EndDefine:
                fold(TFastOp::Nop, [](TOp o) { return o == TOp::Nop; });
                break;
            case TOp::Increment:
            case TOp::Decrement: {
                int32_t sum = 0;
                fold(TFastOp::AddK, [&sum](TOp o) {
                    if (o != TOp::Increment && o != TOp::Decrement) return false;
                    sum += o == TOp::Increment ? 1 : -1;
                    return true;
                });
                slot.arg = static_cast<Cell>(sum + (op == TOp::Increment ? 1 : -1));
                break;
            }
            case TOp::Double:
                fold(TFastOp::ShiftLeft, [](TOp o) { return o == TOp::Double; });
                slot.arg = std::min<int32_t>(slot.length, 16);
                break;
            case TOp::Halve:
                fold(TFastOp::ShiftRight, [](TOp o) { return o == TOp::Halve; });
                slot.arg = std::min<int32_t>(slot.length, 16);
                break;
            case TOp::Rotate:
                fold(TFastOp::RotateK, [](TOp o) { return o == TOp::Rotate; });
                slot.arg = slot.length % 16;
                break;
            case TOp::PushZero: {
                // "&" and the one-cell commands after it push a constant.
                int32_t value = 0;
                fold(TFastOp::PushConst, [&value](TOp o) { return Fold(o, value); });
                slot.arg = value;
                break;
            }
            case TOp::Quote:
                slot.op = TFastOp::Quote;
                slot.arg = PartnerDistance(*_root, p);
                break;
            case TOp::WhileOpen:
            case TOp::UntilOpen:
            case TOp::WhileClose:
            case TOp::UntilClose: {
                slot.op = op == TOp::WhileOpen    ? TFastOp::WhileOpen
                          : op == TOp::UntilOpen  ? TFastOp::UntilOpen
                          : op == TOp::WhileClose ? TFastOp::WhileClose
                                                  : TFastOp::UntilClose;
                slot.arg = PartnerDistance(*_root, p);
                if ((op == TOp::WhileClose || op == TOp::UntilClose) && slot.arg != 0) {
                    // The jump lands before its partner, which then runs as
                    // its command again (unless a macro took the character)
                    // and, the top cell being what it was, does not jump.
                    const int64_t q = p + slot.arg;
                    const bool raw = q > 0 && bytes[q - 1] == kRawCharacter;
                    const TOp partner = m.Dispatch(raw, bytes[q]);
                    if (partner == (op == TOp::WhileClose ? TOp::WhileOpen : TOp::UntilOpen) &&
                        !Stop(q)) {
                        slot.flags |= kRerunPartner;
                    }
                }
                break;
            }
            case TOp::SkipIfZero: slot.op = TFastOp::SkipIfZero; break;
            case TOp::SkipIfNonZero: slot.op = TFastOp::SkipIfNonZero; break;
            case TOp::TopToBottom: slot.op = TFastOp::TopToBottom; break;
            case TOp::BottomToTop: slot.op = TFastOp::BottomToTop; break;
            case TOp::SwitchStack: slot.op = TFastOp::SwitchStack; break;
            case TOp::Define:
                slot.op = TFastOp::Define;
                slot.arg = PartnerDistance(*_root, p);
                break;
            case TOp::ReadNumber:
            case TOp::ReadCharacter:
                // Input may have to wait: the step-at-a-time loop handles it.
                slot.op = TFastOp::Slow;
                break;
            default:
                if (!SingleOp(op, slot)) slot.op = TFastOp::Slow;
                break;
        }
        if (Stop(p)) {
            // A breakpoint: the step-at-a-time loop asks before it takes the step.
            slot = TSlot{};
            slot.gen = _gen;
            slot.op = TFastOp::Slow;
            slot.length = slot.steps = 1;
        }
        slot.next = BlockStart(p) ? TFastOp::Entry : slot.op;
        chain[count++] = p;

        if (EffectOf(slot.op).ends) break;
        const int64_t q = p + slot.length;
        if (q >= length || BlockStart(q)) break;
        if (_slots[q].gen == _gen) {
            tail = q;
            break;
        }
        p = q;
    }

    // What the rest of the block needs, from its end backwards.
    int need = 0;
    int room = 0;
    int steps = 0;
    if (tail >= 0) {
        need = _slots[tail].need;
        room = _slots[tail].room;
        steps = _slots[tail].blockSteps;
    }
    for (int i = count - 1; i >= 0; --i) {
        TSlot& slot = _slots[chain[i]];
        const TEffect e = EffectOf(slot.op);
        need = std::max<int>(e.need, need - e.delta);
        room = std::max<int>(std::max<int>(e.rise, 0), e.rise + room);
        steps += slot.steps;
        slot.need = static_cast<uint8_t>(need);
        slot.room = static_cast<uint8_t>(room);
        slot.blockSteps = static_cast<uint8_t>(steps);
    }
}

TCompiledForm* TCompiledForms::For(const TCodeBuffer* root) {
    for (const auto& form : _forms) {
        if (form->Root() == root) return form.get();
    }
    if (std::find(_failed.begin(), _failed.end(), root) != _failed.end()) return nullptr;
    std::unique_ptr<TCompiledForm> form = TCompiledForm::Create(*root);
    if (form == nullptr) {
        _failed.push_back(root);
        return nullptr;
    }
    _forms.push_back(std::move(form));
    return _forms.back().get();
}

}  // namespace duostack
