// The tiering (tiering.h): heat, compiles, entries and give-ups, for the
// native tier and the page's.
#include "engine/tiering.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "console/console.h"
#include "engine/native_region.h"

namespace duostack {

namespace {

// Counting one back jump in 2^k keeps a loop's count within its slot's bits.
uint32_t CountShift(uint32_t after) {
    uint32_t k = 0;
    while ((after >> k) > kNativeCountMax) ++k;
    return k;
}

// The code a macro id runs now.
TCodeView CodeOf(const TRunView& r, TMacroId macro) {
    return macro == kMainProgram ? TCodeView{&r.program, 0, r.program.Length()}
                                 : MacroCode(r.machine, static_cast<uint8_t>(macro));
}

// Marks the closing slot at absolute position `close` of `form` as having
// machine code (or never to have any), decoding it if a change of the macro
// characters made it stale.
void Mark(TCompiledForm& form, const TMachine& m, int64_t close, uint8_t flag) {
    form.SyncMacros(m);
    TSlot& slot = form.Slots()[close];
    if (slot.gen != form.Generation()) form.Decode(m, close);
    slot.flags |= flag;
}

// The loops around `pos` in `code`, innermost first, as (open, close); the
// scan looks back at most `reach` positions, skipping whole loops.
template <typename TVisit>
void LoopsAround(const TCodeView& code, int64_t pos, int64_t reach, TVisit visit) {
    const int64_t stop = std::max<int64_t>(0, pos - reach);
    for (int64_t p = std::min(pos, code.length - 1); p >= stop; --p) {
        const uint8_t c = code.At(p);
        if (c == kWhileCloseCharacter || c == kUntilCloseCharacter) {
            const int64_t q = code.Partner(p);
            if (q < 0 || q >= p) continue;
            // At pos, the closing bracket is next: the run is inside its loop
            // (samples of a short round may always land there).
            if (p == pos) visit(q, p);
            p = q;  // else a whole loop before pos
            continue;
        }
        if (c == kWhileOpenCharacter || c == kUntilOpenCharacter) {
            const int64_t q = code.Partner(p);
            if (q >= pos) visit(p, q);
        }
    }
}

}  // namespace

TTiering::TTiering(const TRunOptions& options)
    : _native(options.native ? TNativeTier::Create() : nullptr),
      _byHeat(options.nativeAfter == kNativeByHeat),
      _countsToCompile(_byHeat ? 0 : options.nativeAfter >> CountShift(options.nativeAfter)),
      _countMask(_byHeat ? 0 : (1u << CountShift(options.nativeAfter)) - 1),
      _sampleSteps(std::max<uint64_t>(options.sampleSteps, 1)),
      _nextSample(_sampleSteps) {}

uint64_t TTiering::Compiles() const {
    return _native != nullptr ? _native->Compiles() : 0;
}

// The machine code of the loop whose opening bracket is at absolute position
// `openAbs` of `form`'s buffer, or null.
TNativeLoop* TTiering::Find(TCompiledForm& form, int64_t openAbs) {
    TNativeLoop* loop = _native->Find(&form, openAbs);
#if defined(DUOSTACK_CHECK_NATIVE)
    // Every loop of a body shares the body's form: code filed under another
    // position would run another loop's rounds here, unseen wherever the
    // two happen to behave alike.
    if (loop != nullptr) {
        const TContext& root = loop->region->contexts[0];
        if (root.code.root != form.Root() || root.code.offset + loop->region->root.pos != openAbs) {
            std::fprintf(stderr, "machine code of the loop at %lld found for the loop at %lld\n",
                         static_cast<long long>(root.code.offset + loop->region->root.pos),
                         static_cast<long long>(openAbs));
            std::abort();
        }
    }
#endif
    return loop;
}

// Compiles the region of the loop from `open` to `close` (positions in
// `code`) and marks its closing slot.
TNativeLoop* TTiering::Compile(TCompiledForm& form, const TRunView& run, const TCodeView& code,
                               TMacroId macro, int64_t open, int64_t close, TByCounts byCounts) {
    ++_compileTries;
    TNativeLoop* loop =
        _native->Compile(&form, run.machine, run.console, code, macro, open, close, byCounts,
                         run.breakpoints, &run.program);
#if defined(DUOSTACK_CHECK_NATIVE)
    // What was compiled is what the next entry finds.
    if (loop != nullptr && Find(form, code.offset + open) != loop) {
        std::fprintf(stderr, "machine code of the loop at %lld not found where it was filed\n",
                     static_cast<long long>(code.offset + open));
        std::abort();
    }
#endif
    Mark(form, run.machine, code.offset + close, loop != nullptr ? kNativeReady : kNativeNever);
    return loop;
}

void TTiering::Sample(TCompiledForms& forms, const TRunView& r) {
    _nextSample = r.steps + _sampleSteps;
    constexpr int64_t kReach = 4096;
    constexpr uint64_t kCallers = 8;
    auto heat = [&](const TCodeView& code, TMacroId macro, int64_t pos) {
        TCompiledForm* form = forms.For(code.root);
        if (form == nullptr) return;
        LoopsAround(code, pos, kReach, [&](int64_t open, int64_t close) {
            THeat& h = _heat[TLoopKey{form, code.offset + open}];
            const uint32_t backoff = std::min(h.refusals, kMaxBackoff);
            if (++h.samples < (kHeatToCompile << backoff)) return;
            TNativeLoop* loop = Find(*form, code.offset + open);
            if (loop != nullptr) {
                Mark(*form, r.machine, code.offset + close, kNativeReady);
                return;
            }
            if (h.refusedAt == r.machine.MacroVersion()) return;
            if (Compile(*form, r, code, macro, open, close) == nullptr) {
                h.refusedAt = r.machine.MacroVersion();
                ++h.refusals;
                h.samples = 0;
            } else {
                h.refusals = 0;
            }
        });
    };
    heat(r.code, r.macro, r.pos);
    for (uint64_t k = 0; k < r.depth; ++k) {
        // The innermost callers, then the outermost.
        const uint64_t level = r.depth - 1 - k;
        if (k == kCallers && level > 0) k = r.depth - 1;
        const TFrame& frame = r.frames[static_cast<size_t>(r.depth - 1 - k)];
        heat(CodeOf(r, frame.macro), frame.macro, frame.position);
    }
}

TTierEnd TTiering::AtBackJump(TCompiledForm& form, TSlot& close, int64_t closePos,
                              uint64_t stepLimit, TRunView& r, TStop& stop) {
    const int64_t open = r.pos - 1;
    const int64_t openAbs = r.code.offset + open;
    const int64_t closeAbs = r.code.offset + closePos;
    TNativeLoop* loop = nullptr;
    if ((close.flags & kNativeReady) != 0) {
        loop = Find(form, openAbs);
        // Dropped when code memory filled up, or its table changed: count
        // again.
        if (loop == nullptr) close.flags &= kRerunPartner;
    } else if (_byHeat) {
        return TTierEnd::NotRun;
    } else if ((close.flags >> kNativeCountShift) < _countsToCompile) {
        if ((++_countTick & _countMask) == 0) close.flags += kNativeCountStep;
        return TTierEnd::NotRun;
    } else {
        loop = Compile(form, r, r.code, r.macro, open, closePos);
    }
    if (loop == nullptr) return TTierEnd::NotRun;
    // A sample plans a region where the run stands, which may hold other
    // counts than the loop's head: planned again here, by these counts,
    // and if they change once more, by none.
    if ((loop->region->countsFailed && loop->replans == 0) ||
        CountsDiffer(*loop->region, r.machine.Active().Count(), r.machine.Other().Count())) {
        const uint32_t replans = loop->replans + 1;
        loop = Compile(form, r, r.code, r.macro, open, closePos,
                       replans == 1 ? TByCounts::Yes : TByCounts::No);
        if (loop == nullptr) return TTierEnd::NotRun;
        loop->replans = replans;
    }
    const TRegion& region = *loop->region;
    // The same text may run as the program and as a macro's body (a jump
    // back can land in a definition's text), and a region's exits place the
    // run in the code it was planned in: one planned in other code is
    // planned again for this one.
    const TContext& root = region.contexts[0];
    if (root.macro != r.macro || root.code.offset != r.code.offset ||
        root.code.length != r.code.length) {
        _native->Drop(&form, openAbs);
        close.flags &= kRerunPartner;
        return TTierEnd::NotRun;
    }
    if (loop->validFor != r.machine.MacroVersion()) {
        if (!StillValid(region, r.machine)) {
            // The table the region was planned under is gone.
            _native->Drop(&form, openAbs);
            close.flags &= kRerunPartner;
            return TTierEnd::NotRun;
        }
        loop->validFor = r.machine.MacroVersion();
    }
    // Machine code writes into the output buffer unchecked, so not after a
    // refused write (the run would have stopped, but the console may be an
    // earlier run's); and the frames of what it inlines must fit.
    if (r.console.WriteFailed() || r.depth + static_cast<uint64_t>(region.inlined) > r.depthLimit ||
        r.steps >= stepLimit) {
        return TTierEnd::NotRun;
    }

    TCellStack* stacks[2] = {&r.machine.Active(), &r.machine.Other()};
    TNativeState state;
    for (int i = 0; i < 2; ++i) {
        const TCellStack::TSpan span = stacks[i]->Span();
        state.top[i] = span.end;
        state.bottom[i] = span.bottom;
        state.store[i] = span.store;
        state.limit[i] = span.limit;
    }
    state.steps = r.steps;
    state.stepLimit = stepLimit;
    state.frames = r.frames;
    state.depth = r.depth;
    state.depthLimit = r.depthLimit;
    state.console = &r.console;
    state.outData = r.console.OutputBuffer();
    state.outUsed = r.console.OutputUsed();
    state.machine = &r.machine;
    state.stacks[0] = stacks[0];
    state.stacks[1] = stacks[1];
    state.lastDefined = -1;
    ++_entries;
    const uint64_t before = r.steps;
    loop->code(&state);

    for (int i = 0; i < 2; ++i) {
#if defined(DUOSTACK_CHECK_NATIVE)
        // Machine code writes the stores unchecked by the sanitizers: a
        // stack it left outside its store is a fault, whatever came of it.
        if (state.top[i] > state.limit[i] || state.bottom[i] < state.store[i] ||
            state.top[i] < state.bottom[i]) {
            std::fprintf(stderr, "machine code left stack %d outside its store at %lld\n", i,
                         static_cast<long long>(state.exitPos));
            std::abort();
        }
#endif
        stacks[i]->SetEnds(state.bottom[i], state.top[i]);
    }
    if (state.switched != 0) r.machine.SwitchMode();
    if (state.skip != 0) r.machine.SetSkipNext(true);
    r.steps = state.steps;
    r.depth = state.depth;
    r.macro = static_cast<TMacroId>(state.exitMacro);
    r.code = CodeOf(r, r.macro);
    r.pos = state.exitPos;
    r.lastDefined = state.lastDefined;
    r.lastDefinedStep = state.lastDefinedStep;
    // A region that keeps leaving before it runs anything is left to the
    // interpreter.
    if (state.steps == before) {
        if (++loop->failures >= kMaxEmptyEntries) {
            _native->Drop(&form, openAbs);
            close.flags = static_cast<uint8_t>((close.flags & kRerunPartner) | kNativeNever);
            // Nor compiled again by the samples while the table stands.
            _heat[TLoopKey{&form, openAbs}].refusedAt = r.machine.MacroVersion();
        }
    } else {
        loop->failures = 0;
        // Definitions in the region may have made the slot stale.
        Mark(form, r.machine, closeAbs, kNativeReady);
    }
    stop = state.stop;
    return state.exitKind == TExitKind::Stopped ? TTierEnd::Stopped : TTierEnd::Ran;
}

}  // namespace duostack
