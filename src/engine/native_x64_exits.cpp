// The ways out of a region (native_x64_lowering.h): each writes back the
// model it was taken with, the steps, the definitions made and the frames
// of the bodies inlined around it, then says where the interpreter goes on.
#include <cstddef>

#include "engine/native_x64_lowering.h"

namespace duostack::x64 {

namespace {

// The definitions machine code made, into the machine's table as the run
// leaves it.
void ApplyDefinitions(TNativeState* state, const TDependency* made, size_t count) {
    for (size_t k = 0; k < count; ++k) state->machine->DefineMacro(made[k].name, made[k].body);
}

// The frames the code pushed since it was entered hold only the number of
// their call: from the top down, each call's frames in full, as the
// interpreter would have them.
void WriteOutFrames(TNativeState* state, const uint32_t* ends, const TFrame* frames) {
    TFrame* const base = state->frames + state->depth;
    TFrame* at = state->frameTop;
    while (at > base) {
        const uint32_t site = at[-1].resume;
        const uint32_t first = site == 0 ? 0 : ends[site - 1];
        for (uint32_t k = ends[site]; k > first; --k) *--at = frames[k - 1];
    }
    state->depth = static_cast<uint64_t>(state->frameTop - state->frames);
}

}  // namespace

TExit& TExitLowering::AddExit(TExitKind kind, int ctx, int64_t pos, int64_t steps,
                              const TStacksModel& model) {
    _exits.push_back(std::make_unique<TExit>());
    TExit& e = *_exits.back();
    e.model = model;
    e.kind = kind;
    e.context = ctx;
    e.pos = pos;
    e.steps = steps;
    e.table = _table;
    e.defined = _defined;
    e.definedSteps = _definedSteps;
    return e;
}
TExit& TExitLowering::AddExit(TExitKind kind, int ctx, int64_t pos) {
    return AddExit(kind, ctx, pos, _steps, _model);
}

void TExitLowering::EmitExits(Label& epilogue) {
    for (const std::unique_ptr<TExit>& exit : _exits) ExitStub(*exit, epilogue);
}

void TExitLowering::ExitStub(TExit& e, Label& epilogue) {
    L(e.label);
    for (int i = 0; i < 2; ++i) {
        Flush(e.model.stack[i], i);
        if (e.model.stack[i].off != 0) lea(Top(i), ptr[Top(i) + e.model.stack[i].off * 2]);
        mov(ptr[r15 + StackField(offsetof(TNativeState, top), i)], Top(i));
        mov(ptr[r15 + StackField(offsetof(TNativeState, bottom), i)], Bottom(i));
    }
    lea(rax, ptr[r14 + static_cast<int32_t>(e.steps)]);
    mov(ptr[r15 + offsetof(TNativeState, steps)], rax);
    if (e.defined >= 0) StoreDefinition(e.defined, e.definedSteps);
    const std::vector<TDependency>& made = _region.tables[static_cast<size_t>(e.table)];
    if (!made.empty()) {
        mov(kArgument[0], r15);
        mov(kArgument[1], reinterpret_cast<uint64_t>(made.data()));
        mov(kArgument[2], made.size());
        mov(rax, reinterpret_cast<uint64_t>(&ApplyDefinitions));
        CallOut(*this, rax);
    }
    if (Context(e.context).function >= 0) {
        mov(kArgument[0], r15);
        lea(kArgument[1], ptr[rip + _sites]);
        lea(kArgument[2], ptr[rip + _siteFramesLabel]);
        mov(rax, reinterpret_cast<uint64_t>(&WriteOutFrames));
        CallOut(*this, rax);
    }
    // The frames of the bodies inlined around the exit.
    const std::vector<const TContext*> chain = InlineChain(e.context);
    if (!chain.empty()) {
        mov(rax, ptr[r15 + offsetof(TNativeState, depth)]);
        mov(rcx, rax);
        shl(rcx, 4);
        add(rcx, ptr[r15 + offsetof(TNativeState, frames)]);
        StoreFrames(chain);
        add(rax, static_cast<int32_t>(chain.size()));
        mov(ptr[r15 + offsetof(TNativeState, depth)], rax);
    }
    mov(rax, e.pos);
    mov(qword[r15 + offsetof(TNativeState, exitPos)], rax);
    mov(dword[r15 + offsetof(TNativeState, exitMacro)],
        static_cast<uint32_t>(static_cast<int32_t>(Context(e.context).macro)));
    mov(dword[r15 + offsetof(TNativeState, exitKind)], static_cast<uint32_t>(e.kind));
    if (!e.stopSet) mov(byte[r15 + offsetof(TNativeState, stop)], static_cast<uint8_t>(e.stop));
    mov(byte[r15 + offsetof(TNativeState, switched)], e.model.cur);
    jmp(epilogue, T_NEAR);
}

// The bodies inlined around `ctx`, outermost first, up to its function
// or the root: the frames an interpreter would have for them.
std::vector<const TContext*> TExitLowering::InlineChain(int ctx) const {
    std::vector<const TContext*> chain;
    for (int k = ctx; Context(k).parent >= 0; k = Context(k).parent) {
        chain.insert(chain.begin(), &Context(k));
    }
    return chain;
}
int TExitLowering::AddCallSite(const std::vector<const TContext*>& chain, const TFrame& own) {
    for (const TContext* inner : chain) {
        _siteFrames.push_back(TFrame{inner->callAt, Context(inner->parent).macro, inner->invoker, 0});
    }
    TFrame last = own;
    last.resume = static_cast<uint32_t>(_siteEnds.size());
    _siteFrames.push_back(last);
    _siteEnds.push_back(static_cast<uint32_t>(_siteFrames.size()));
    return static_cast<int>(last.resume);
}

void TExitLowering::EmitCallSites() {
    if (_region.functions.empty()) return;
    align(16);
    L(_siteFramesLabel);
    for (const TFrame& f : _siteFrames) {
        dq(static_cast<uint64_t>(f.position));
        dw(static_cast<uint16_t>(f.macro));
        db(f.invoker);
        db(0);
        dd(f.resume);
    }
    L(_sites);
    for (uint32_t end : _siteEnds) dd(end);
}

// Stores the frames of `chain` from the frame at rcx on.
void TExitLowering::StoreFrames(const std::vector<const TContext*>& chain) {
    for (size_t k = 0; k < chain.size(); ++k) {
        const TContext& inner = *chain[k];
        const int32_t at = static_cast<int32_t>(k * sizeof(TFrame));
        mov(rdx, inner.callAt);
        mov(qword[rcx + at + offsetof(TFrame, position)], rdx);
        mov(word[rcx + at + offsetof(TFrame, macro)],
            static_cast<uint16_t>(Context(inner.parent).macro));
        mov(byte[rcx + at + offsetof(TFrame, invoker)], inner.invoker);
        mov(dword[rcx + at + offsetof(TFrame, resume)], 0);
    }
}

}  // namespace duostack::x64
