// The native tier's machine-independent half (native.h): the loops with
// code, the plans a compile tries in turn, and the code cap.
#include "engine/native.h"

#include <optional>

#include "engine/backend.h"
#include "console/console.h"
#include "engine/native_region.h"

namespace duostack {

uint32_t ReserveCell(TNativeState* state, uint32_t i, uint32_t atTop) {
    TCellStack& stack = *state->stacks[i];
    stack.SetEnds(state->bottom[i], state->top[i]);
    const bool made = atTop != 0 ? stack.ReserveTop() : stack.ReserveBottom();
    const TCellStack::TSpan span = stack.Span();
    state->store[i] = span.store;
    state->limit[i] = span.limit;
    state->bottom[i] = span.bottom;
    state->top[i] = span.end;
    return made ? 1 : 0;
}

std::unique_ptr<TNativeTier> TNativeTier::Create() {
    std::unique_ptr<TBackend> backend = MakeBuildBackend(kCodeCap);
    if (backend == nullptr) return nullptr;
    return std::make_unique<TNativeTier>(std::move(backend));
}

TNativeTier::TNativeTier(std::unique_ptr<TBackend> backend) : _backend(std::move(backend)) {}

const char* TNativeTier::Status() { return BuildBackendStatus(); }

TNativeTier::~TNativeTier() { DropAll(); }

void TNativeTier::DropAll() {
    _loops.clear();
    _backend->DropAll();
}

size_t TNativeTier::CodeBytes() const { return _backend->CodeBytes(); }

TNativeLoop* TNativeTier::Find(const TCompiledForm* form, int64_t open) {
    const auto it = _loops.find(TLoopKey{form, open});
    return it == _loops.end() ? nullptr : &it->second;
}

void TNativeTier::Drop(const TCompiledForm* form, int64_t open) {
    _loops.erase(TLoopKey{form, open});
}

TNativeLoop* TNativeTier::Compile(const TCompiledForm* form, const TMachine& machine,
                                  const TConsole& console, const TCodeView& code, TMacroId macro,
                                  int64_t open, int64_t close, TByCounts byCounts,
                                  const std::vector<bool>* stops, const TCodeBuffer* program) {
    std::shared_ptr<const TRegion> made;
    TNativeCode entry = nullptr;
    // With the top cells of loops in registers first (where the backend
    // keeps any); if they do not fit, in memory. By the counts (if asked)
    // and then without, where their code cannot be made.
    const bool caches = _backend->CachesCells();
    bool counts = byCounts == TByCounts::Yes;
    for (int pass = 0; pass < 2 && made == nullptr; ++pass) {
        if (pass == 1) {
            if (!counts) break;
            counts = false;
        }
        for (const bool cache : {true, false}) {
            if (cache && !caches) continue;
            std::optional<TRegion> region =
                PlanRegion(machine, code, macro, open, close, cache, counts);
            if (!region) return nullptr;
            // Every plan of the loop runs the same code.
            if (stops != nullptr && HoldsAny(*region, open, close, *stops, program)) {
                return nullptr;
            }
            if (counts && !UsesCounts(*region)) counts = false;
            if (pass == 1) region->countsFailed = true;
            TLowered lowered = _backend->Lower(*region, console.PlainLineFeeds());
            if (lowered.kind == TLowered::Full) {
                // Every region is dropped and hot loops compile again.
                DropAll();
                lowered = _backend->Lower(*region, console.PlainLineFeeds());
            }
            if (lowered.kind == TLowered::Made) {
                entry = lowered.code;
                made = std::make_shared<const TRegion>(std::move(*region));
                break;
            }
            if (lowered.kind != TLowered::Cannot) return nullptr;
        }
    }
    if (made == nullptr) return nullptr;
    ++_compiles;
    // The region is planned under the table a round leaves; the first round
    // may be the one that makes it, so the table now may differ (in what the
    // region defines before it reads): then the entry checks it.
    const uint64_t validFor = StillValid(*made, machine) ? machine.MacroVersion() : kNotValidated;
    TNativeLoop loop{entry, made, validFor, 0};
    // Keyed, as Find and Drop look it up, by the absolute position in the
    // buffer: `open` is in `code`, which may be a macro body.
    auto [it, inserted] =
        _loops.insert_or_assign(TLoopKey{form, code.offset + open}, std::move(loop));
    return &it->second;
}

}  // namespace duostack
