// The native tier on x86-64: regions lowered to machine code with xbyak.
//
// A region's plan (native_region.h) says what it runs and what each segment
// between check points may use; lowering walks the plan once over the model
// of both stacks (native_x64_model.h): the cells code reads are loaded into
// registers as they are needed, the cells it makes stay in registers, and
// only what is still there at a check point, a call or an exit is written
// back. At a check point the model is canonical: every cell in memory, the
// tops and bottoms in their registers, except in a cached loop, whose top
// cells (of each stack its rounds leave where they found it) stay in the
// same registers from round to round. Every way out is a
// TExitKind (native.h), and writes back the model it was taken with.
#include <sys/mman.h>
#include <unistd.h>
#include <xbyak/xbyak.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>

#include "console/console.h"
#include "engine/commands.h"
#include "engine/compiled.h"
#include "engine/native.h"
#include "engine/native_region.h"
#include "engine/native_x64_model.h"

namespace duostack {

namespace {

using x64::kPool;
using x64::kRax;
using x64::kRcx;
using x64::TCannot;
using x64::TEntry;
using x64::TModel;
using x64::TState;
using Xbyak::Label;
using Xbyak::Reg16;
using Xbyak::Reg32;
using Xbyak::Reg64;

constexpr size_t kChunkSize = 1 << 20;
constexpr size_t kStagingSize = kChunkSize;  // the most code one region may take

// Services machine code calls; each answers whether the console failed.
uint32_t WriteNumber(TConsole* console, uint32_t value) {
    console->WriteDecimal(value);
    return console->WriteFailed();
}

uint32_t WriteCharacter(TConsole* console, uint32_t value) {
    console->WriteChar(static_cast<uint16_t>(value));
    return console->WriteFailed();
}

uint32_t WriteText(TConsole* console, const uint8_t* bytes, size_t size) {
    console->WriteCodes(bytes, size);
    return console->WriteFailed();
}

// A read's answer: the value pushed (0 to 65535), or how the read ends.
constexpr int64_t kReadWaits = -1;
int64_t ReadLine(TNativeState* state, uint32_t number) {
    TConsole& console = *state->console;
    Text& line = state->machine->LineBuffer();
    const TLineStatus read = console.TryInputLine(TextView(), line);
    if (console.WriteFailed()) return -2 - static_cast<int64_t>(TStop::OutputFailed);
    switch (read) {
        case TLineStatus::Line: break;
        case TLineStatus::Ended: return -2 - static_cast<int64_t>(TStop::InputEnded);
        case TLineStatus::TooLong: return -2 - static_cast<int64_t>(TStop::OutOfMemory);
        case TLineStatus::Pending: return kReadWaits;
    }
    return number != 0 ? ParseInt(line) & 255 : static_cast<Cell>(FirstCode(line));
}

// Room for a cell at an end of stack i, made through the stack itself, as
// the interpreter makes it: the state's pointers are the stack's real ones
// on the way in and out. 0 when there is none (out of memory).
uint32_t Reserve(TNativeState* state, uint32_t i, uint32_t atTop) {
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

// The definitions machine code made, into the machine's table as the run
// leaves it.
void ApplyDefinitions(TNativeState* state, const TDependency* made, size_t count) {
    for (size_t k = 0; k < count; ++k) state->machine->DefineMacro(made[k].name, made[k].body);
}

struct TExit {
    Label label;
    TState state;
    TExitKind kind;
    int context;
    int64_t pos;
    int64_t steps;  // added to r14
    int table;      // the definitions made before it (TRegion::tables)
    TStop stop = TStop::End;
    bool stopSet = false;  // the code put the stop in the state already
};

// A skip waiting for the next instruction: by the top cell, or by the flag
// a function that ended on a skip left in the state.
struct TPending {
    enum TKind : uint8_t { None, Static, Flag };
    TKind kind = None;
    bool ifZero = false;
};

class TRegionLowering : public Xbyak::CodeGenerator {
public:
    TRegionLowering(void* at, size_t room, const TRegion& region, bool plainLineFeeds)
        : Xbyak::CodeGenerator(room, at), _r(region), _plainLineFeeds(plainLineFeeds) {}

    void Emit() {
        L(_start);
        // Prologue: the state into registers.
        push(rbx), push(rbp), push(r12), push(r13), push(r14), push(r15);
        sub(rsp, 8);
        mov(r15, rdi);
        for (int i = 0; i < 2; ++i) {
            mov(Top(i), ptr[r15 + Field(offsetof(TNativeState, top), i)]);
            mov(Bottom(i), ptr[r15 + Field(offsetof(TNativeState, bottom), i)]);
        }
        mov(r14, ptr[r15 + offsetof(TNativeState, steps)]);
        mov(byte[r15 + offsetof(TNativeState, skip)], 0);

        _functionLabels.resize(_r.functions.size());
        Root();
        for (size_t f = 0; f < _r.functions.size(); ++f) Function(static_cast<int>(f));
        for (size_t k = 0; k < _outOfLine.size(); ++k) _outOfLine[k]();

        // The exits, each writing back the model it was taken with.
        Label epilogue;
        for (const std::unique_ptr<TExit>& exit : _exits) ExitStub(*exit, epilogue);
        L(epilogue);
        add(rsp, 8);
        pop(r15), pop(r14), pop(r13), pop(r12), pop(rbp), pop(rbx);
        ret();
        // A jump to a label never bound would fall through to whatever
        // follows it: no code rather than wrong code.
        if (hasUndefinedLabel()) throw TCannot{};
    }

private:
    static Reg64 Top(int i) { return i == 0 ? Xbyak::util::r12 : Xbyak::util::r13; }
    static Reg64 Bottom(int i) { return i == 0 ? Xbyak::util::rbx : Xbyak::util::rbp; }
    static size_t Field(size_t base, int i) {
        return base + static_cast<size_t>(i) * sizeof(Cell*);
    }
    const TContext& Context(int ctx) const { return _r.contexts[static_cast<size_t>(ctx)]; }
    // A label that stays where it is, for code emitted later to jump to
    // before it is bound (a copy of an unused label would be a new one).
    Label* NewLabel() { return &_labels.emplace_back(); }

    // ---- Exits -----------------------------------------------------------

    TExit& AddExit(TExitKind kind, int ctx, int64_t pos, int64_t steps, const TState& state) {
        _exits.push_back(std::make_unique<TExit>());
        TExit& e = *_exits.back();
        e.state = state;
        e.kind = kind;
        e.context = ctx;
        e.pos = pos;
        e.steps = steps;
        e.table = _table;
        return e;
    }
    TExit& AddExit(TExitKind kind, int ctx, int64_t pos) {
        return AddExit(kind, ctx, pos, _steps, _st);
    }

    void ExitStub(TExit& e, Label& epilogue) {
        L(e.label);
        for (int i = 0; i < 2; ++i) {
            Flush(e.state.s[i], i);
            if (e.state.s[i].off != 0) lea(Top(i), ptr[Top(i) + e.state.s[i].off * 2]);
            mov(ptr[r15 + Field(offsetof(TNativeState, top), i)], Top(i));
            mov(ptr[r15 + Field(offsetof(TNativeState, bottom), i)], Bottom(i));
        }
        lea(rax, ptr[r14 + static_cast<int32_t>(e.steps)]);
        mov(ptr[r15 + offsetof(TNativeState, steps)], rax);
        const std::vector<TDependency>& made = _r.tables[static_cast<size_t>(e.table)];
        if (!made.empty()) {
            mov(rdi, r15);
            mov(rsi, reinterpret_cast<uint64_t>(made.data()));
            mov(rdx, made.size());
            mov(rax, reinterpret_cast<uint64_t>(&ApplyDefinitions));
            call(rax);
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
        mov(byte[r15 + offsetof(TNativeState, switched)], e.state.cur);
        jmp(epilogue, T_NEAR);
    }

    // ---- The model -------------------------------------------------------

    Xbyak::Address Cell16(int i, int depth) {
        return word[Top(i) + (_st.s[i].off - 1 - depth) * 2];
    }
    void LoadInto(int r, int i, int depth, bool wide = false) {
        const TEntry e = _st.s[i].At(depth);
        switch (e.kind) {
            case TEntry::Reg:
                if (wide) {
                    mov(Reg32(r), Reg32(e.reg));
                } else {
                    movzx(Reg32(r), Reg16(e.reg));
                }
                break;
            case TEntry::Const: mov(Reg32(r), e.k); break;
            case TEntry::Mem: movzx(Reg32(r), Cell16(i, depth)); break;
        }
    }
    int InReg(int i, int depth) {
        TEntry& e = _st.s[i].At(depth);
        if (e.kind != TEntry::Reg) {
            const int r = _regs.Take();
            LoadInto(r, i, depth);
            _st.s[i].At(depth) = TEntry{TEntry::Reg, r, 0};
            return r;
        }
        return e.reg;
    }
    void Flush(const TModel& model, int i) {
        const int size = static_cast<int>(model.list.size());
        for (int x = 0; x < size; ++x) {
            const TEntry& e = model.list[static_cast<size_t>(x)];
            const int depth = size - 1 - x;
            const auto at = word[Top(i) + (model.off - 1 - depth) * 2];
            if (e.kind == TEntry::Reg) mov(at, Reg16(e.reg));
            if (e.kind == TEntry::Const) mov(at, e.k);
        }
    }
    // Code that makes `model` canonical: every cell in memory, the tops
    // where the cells end.
    void EmitCanonical(const TState& model) {
        ForgetRoom();
        for (int i = 0; i < 2; ++i) {
            Flush(model.s[i], i);
            if (model.s[i].off != 0) add(Top(i), model.s[i].off * 2);
        }
    }
    // One stack's cells to memory, its top where they end.
    void EmitCanonicalStack(int i) {
        _knownRise[i] = 0;
        TModel& model = _st.s[i];
        Flush(model, i);
        if (model.off != 0) add(Top(i), model.off * 2);
        for (const TEntry& e : model.list) _regs.Free(e);
        model = TModel{};
    }
    void Canonicalize() {
        EmitCanonical(_st);
        const int cur = _st.cur;
        _st = TState{};
        _st.cur = cur;
        _regs = x64::TRegisters{};
    }
    static bool SameModel(const TState& a, const TState& b) {
        if (a.cur != b.cur) return false;
        for (int i = 0; i < 2; ++i) {
            const TModel& x = a.s[i];
            const TModel& y = b.s[i];
            if (x.off != y.off || x.list.size() != y.list.size()) return false;
            for (size_t k = 0; k < x.list.size(); ++k) {
                const TEntry& p = x.list[k];
                const TEntry& q = y.list[k];
                if (p.kind != q.kind || (p.kind == TEntry::Reg && p.reg != q.reg) ||
                    (p.kind == TEntry::Const && p.k != q.k)) {
                    return false;
                }
            }
        }
        return true;
    }
    // The steps counted so far into r14, which a check point and a call
    // take as theirs.
    void FoldSteps() {
        if (_steps != 0) add(r14, static_cast<int32_t>(_steps));
        _steps = 0;
    }

    // ---- Check points ----------------------------------------------------

    // The checks of a check point against the canonical state; `round`
    // checks at a cached loop's back edge only what a round can use up.
    void Check(int point, bool round, const Label& fail) {
        const TSegment& p = _r.points[static_cast<size_t>(point)];
        for (int i = 0; i < 2; ++i) {
            const bool need = !round || p.countLo[i] < 0;
            const bool rise = !round;
            const bool fall = !round || p.bottomLo[i] < 0;
            const bool exact = p.exactUsed[i] && (!round || p.countLo[i] != 0 || p.countHi[i] != 0);
            if (exact) {
                mov(rax, Top(i));
                sub(rax, Bottom(i));
                cmp(rax, p.exact[i] * 2);
                jne(fail, T_NEAR);
            }
            if (p.need[i] > 0 && need && (!exact || p.need[i] > p.exact[i])) {
                mov(rax, Top(i));
                sub(rax, Bottom(i));
                cmp(rax, p.need[i] * 2);
                jl(fail, T_NEAR);
            }
            if (p.rise[i] > 0 && rise) {
                lea(rax, ptr[Top(i) + p.rise[i] * 2]);
                cmp(rax, ptr[r15 + Field(offsetof(TNativeState, limit), i)]);
                ja(fail, T_NEAR);
            }
            if (p.fall[i] < 0 && fall) {
                lea(rax, ptr[Bottom(i) + p.fall[i] * 2]);
                cmp(rax, ptr[r15 + Field(offsetof(TNativeState, store), i)]);
                jb(fail, T_NEAR);
            }
        }
        lea(rax, ptr[r14 + static_cast<int32_t>(p.steps)]);
        cmp(rax, ptr[r15 + offsetof(TNativeState, stepLimit)]);
        ja(fail, T_NEAR);
    }

    // At a check point: canonical, the steps folded; the checks fail to an
    // exit before the instruction at (ctx, pos).
    void Arrive(int point, int ctx, int64_t pos) {
        TExit& fail = AddExit(TExitKind::CheckFailed, ctx, pos, 0, _st);
        Check(point, false, fail.label);
        _segment = point;
        ForgetRoom();
    }
    void ForgetRoom() { _knownRise[0] = _knownRise[1] = 0; }

    // ---- Cached loops ----------------------------------------------------

    // The registers the cached cells of a loop head live in, deepest first.
    struct TCanon {
        std::vector<int> regs[2];
    };
    TCanon LoadCanon(int point) {
        TCanon canon;
        const TSegment& p = _r.points[static_cast<size_t>(point)];
        for (int i = 0; i < 2; ++i) {
            for (int d = p.deep[i] - 1; d >= 0; --d) {
                const int r = _regs.Take();
                movzx(Reg32(r), word[Top(i) + (-1 - d) * 2]);
                _st.s[i].list.push_back({TEntry::Reg, r, 0});
                canon.regs[i].push_back(r);
            }
        }
        return canon;
    }
    void MoveToCanon(const TCanon& canon) {
        struct TMove {
            int dst;
            TEntry src;
        };
        std::vector<TMove> moves;
        for (int i = 0; i < 2; ++i) {
            const TModel& model = _st.s[i];
            if (model.off != 0 || model.list.size() > canon.regs[i].size()) throw TCannot{};
            // Cells the round left in memory below what it touched.
            const size_t missing = canon.regs[i].size() - model.list.size();
            for (size_t x = 0; x < canon.regs[i].size(); ++x) {
                const int depth = static_cast<int>(canon.regs[i].size() - 1 - x);
                if (x < missing) {
                    moves.push_back({canon.regs[i][x], TEntry{TEntry::Mem, depth, 0}});
                    continue;
                }
                const TEntry& e = model.list[x - missing];
                if (e.kind == TEntry::Reg && e.reg == canon.regs[i][x]) continue;
                TEntry src = e;
                if (src.kind == TEntry::Mem) src.reg = depth;
                moves.push_back({canon.regs[i][x], src});
            }
        }
        // Cells from memory and constants go last, once no register they
        // would overwrite is still a source.
        std::vector<TMove> rest;
        for (const TMove& mv : moves) {
            if (mv.src.kind != TEntry::Mem) {
                rest.push_back(mv);
                continue;
            }
            const int stack = StackOfCanon(canon, mv.dst);
            const int depth = mv.src.reg;
            rest.push_back({mv.dst, TEntry{TEntry::Mem, (stack << 8) | depth, 0}});
        }
        moves = rest;
        for (;;) {
            bool any = false, progress = false;
            for (size_t x = 0; x < moves.size(); ++x) {
                TMove& mv = moves[x];
                if (mv.src.kind != TEntry::Reg) continue;
                any = true;
                bool blocked = false;
                for (const TMove& other : moves) {
                    blocked = blocked || (other.src.kind == TEntry::Reg &&
                                          other.src.reg == mv.dst && &other != &mv);
                }
                if (blocked) continue;
                mov(Reg32(mv.dst), Reg32(mv.src.reg));
                moves.erase(moves.begin() + static_cast<std::ptrdiff_t>(x));
                progress = true;
                break;
            }
            if (!any) break;
            if (!progress) {
                // A cycle: one source goes to rax first.
                TMove& mv = *std::find_if(moves.begin(), moves.end(),
                                          [](const TMove& m) { return m.src.kind == TEntry::Reg; });
                const int from = mv.src.reg;
                mov(eax, Reg32(from));
                for (TMove& m : moves) {
                    if (m.src.kind == TEntry::Reg && m.src.reg == from) m.src.reg = kRax;
                }
            }
        }
        for (const TMove& mv : moves) {
            if (mv.src.kind == TEntry::Const) {
                mov(Reg32(mv.dst), mv.src.k);
            } else if (mv.src.kind == TEntry::Mem) {
                const int stack = mv.src.reg >> 8;
                const int depth = mv.src.reg & 0xff;
                movzx(Reg32(mv.dst), word[Top(stack) + (-1 - depth) * 2]);
            }
        }
        // The model is the head's again.
        for (int i = 0; i < 2; ++i) {
            _st.s[i].list.clear();
            for (const int r : canon.regs[i]) _st.s[i].list.push_back({TEntry::Reg, r, 0});
        }
        _regs = x64::TRegisters{};
        for (int i = 0; i < 2; ++i) {
            for (const int r : canon.regs[i]) _regs.Mark(r);
        }
    }
    // The model as the head wants it for the next round: a drifting
    // stack's cells to memory, the kept cells in their registers.
    void RoundEnd(const TSegment& head, const TCanon& canon) {
        if (!head.cached) {
            Canonicalize();
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (head.drifts[i]) EmitCanonicalStack(i);
        }
        MoveToCanon(canon);
    }
    static int StackOfCanon(const TCanon& canon, int reg) {
        for (int i = 0; i < 2; ++i) {
            for (const int r : canon.regs[i]) {
                if (r == reg) return i;
            }
        }
        return 0;
    }

    // ---- The root and functions -------------------------------------------

    void Root() {
        const TItem& root = _r.root;
        const TSegment& head = _r.points[static_cast<size_t>(root.head)];
        // Entered with the opening bracket counted: the checks of the
        // first round, then the cells kept in registers.
        Arrive(root.head, root.context, root.pos + 1);
        TCanon canon;
        if (head.cached) canon = LoadCanon(root.head);
        Label body;
        L(body);
        Seq(root.body);
        _table = root.table;  // a round leaves the table as it found it
        // The closing bracket, maybe skipped.
        const int ctx = root.context;
        if (_pending.kind != TPending::None) {
            Label run;
            Label skipped = SkipBranch(run);
            _outOfLine.push_back(
                [this, skipped, ctx, &root, state = _st, steps = _steps]() mutable {
                    L(skipped);
                    TExit& out = AddExit(TExitKind::LoopDone, ctx, root.closePos + 1, steps, state);
                    jmp(out.label, T_NEAR);
                });
            L(run);
        }
        TExit& done = AddExit(TExitKind::LoopDone, ctx, root.closePos + 1, _steps + 1, _st);
        JumpUnlessRoundGoesOn(root.closeOp, done.label);
        // Round again: the closing bracket and the opening one counted.
        _steps += 2;
        RoundEnd(head, canon);
        FoldSteps();
        TExit& next = AddExit(TExitKind::CheckFailed, ctx, root.pos + 1, 0, _st);
        Check(root.head, head.cached, next.label);
        jmp(body, T_NEAR);
    }

    void Function(int f) {
        const TFunction& fn = _r.functions[static_cast<size_t>(f)];
        L(_functionLabels[static_cast<size_t>(f)]);
        _st = TState{};
        _st.cur = fn.cur;
        _regs = x64::TRegisters{};
        _steps = 0;
        _pending = {};
        _table = fn.table;
        Arrive(fn.entry, fn.context, 0);
        Seq(fn.body);
        _table = fn.table;
        // A skip the body's last instruction left: for the caller's next.
        if (_pending.kind == TPending::Static) {
            SetFlagFromTop(_pending.ifZero);
        }
        _pending = {};
        Canonicalize();
        FoldSteps();
        // Back to the caller.
        mov(rax, ptr[r15 + offsetof(TNativeState, depth)]);
        dec(rax);
        mov(ptr[r15 + offsetof(TNativeState, depth)], rax);
        shl(rax, 4);
        add(rax, ptr[r15 + offsetof(TNativeState, frames)]);
        mov(ecx, dword[rax + offsetof(TFrame, resume)]);
        lea(rdx, ptr[rip + _start]);
        add(rdx, rcx);
        jmp(rdx);
    }

    // ---- Sequences and skips ---------------------------------------------

    void Seq(const std::vector<TItem>& items) {
        for (const TItem& item : items) {
            _table = item.table;
            if (_pending.kind == TPending::None) {
                Lower(item);
            } else {
                Guarded(item);
            }
        }
    }

    // Jumps to the returned label when the pending skip is taken (clearing
    // a flag), falls through to `run` otherwise.
    Label SkipBranch(Label& run) {
        Label skipped;
        const TPending p = _pending;
        _pending = {};
        if (p.kind == TPending::Flag) {
            cmp(byte[r15 + offsetof(TNativeState, skip)], 0);
            je(run, T_NEAR);
            mov(byte[r15 + offsetof(TNativeState, skip)], 0);
            jmp(skipped, T_NEAR);
            return skipped;
        }
        TestTop();
        if (p.ifZero) {
            jz(skipped, T_NEAR);
        } else {
            jnz(skipped, T_NEAR);
        }
        return skipped;
    }

    // Sets the zero flag from the active stack's top cell.
    void TestTop() {
        const int cur = _st.cur;
        const TEntry& top = _st.s[cur].At(0);
        if (top.kind == TEntry::Const) {
            // A known cell: make the flags say so.
            mov(eax, top.k);
            test(eax, eax);
        } else if (top.kind == TEntry::Reg) {
            test(Reg16(top.reg), Reg16(top.reg));
        } else {
            cmp(Cell16(cur, 0), 0);
        }
    }

    // The skip flag := whether the top would skip.
    void SetFlagFromTop(bool ifZero) {
        TestTop();
        if (ifZero) {
            setz(al);
        } else {
            setnz(al);
        }
        mov(byte[r15 + offsetof(TNativeState, skip)], al);
    }

    // An item under a pending skip: it runs only when the skip is not taken.
    void Guarded(const TItem& item) {
        switch (item.kind) {
            case TItemKind::Loop: {
                // Skipped, the opening bracket lets the body run at once.
                Canonicalize();
                FoldSteps();
                Label run;
                Label skipped = SkipBranch(run);
                L(run);
                Label* head = NewLabel();
                _outOfLine.push_back([this, skipped, head]() mutable {
                    L(skipped);
                    jmp(*head, T_NEAR);
                });
                LoopItem(item, head);
                return;
            }
            case TItemKind::Call: {
                Canonicalize();
                FoldSteps();
                Label run;
                Label skipped = SkipBranch(run);
                L(run);
                Label* after = NewLabel();
                _outOfLine.push_back([this, skipped, after]() mutable {
                    L(skipped);
                    jmp(*after, T_NEAR);
                });
                CallItem(item, after);
                return;
            }
            case TItemKind::Skip: {
                // Run, it leaves a skip for the next; skipped, none: the
                // next one decides by a flag.
                Label run, join;
                Label skipped = SkipBranch(run);
                L(run);
                ++_steps;
                SetFlagFromTop(item.op == TOp::SkipIfZero);
                L(join);
                _outOfLine.push_back([this, skipped, join]() mutable {
                    L(skipped);
                    sub(r14, 1);
                    mov(byte[r15 + offsetof(TNativeState, skip)], 0);
                    jmp(join, T_NEAR);
                });
                _pending = {TPending::Flag, false};
                return;
            }
            default: break;
        }
        // A cell the item changes in place is a register first, so that
        // both ways leave the model alike.
        if (item.kind == TItemKind::Command && CategoryOf(item.op) == TCategory::Top) {
            InReg(_st.cur, 0);
        }
        Label run, join;
        Label skipped = SkipBranch(run);
        L(run);
        const TState before = _st;
        const int64_t steps = _steps;
        // What the item checked holds only where it ran.
        const int knownBefore[2] = {_knownRise[0], _knownRise[1]};
        Lower(item);
        for (int i = 0; i < 2; ++i) _knownRise[i] = std::min(_knownRise[i], knownBefore[i]);
        if (_pending.kind == TPending::Static) {
            // A body that ends on a skip, itself skipped or not: by a flag.
            SetFlagFromTop(_pending.ifZero);
            _pending = {TPending::Flag, false};
        }
        const int64_t taken = _steps - steps;
        const bool flagged = _pending.kind == TPending::Flag;
        if (SameModel(before, _st)) {
            L(join);
            _outOfLine.push_back([this, skipped, join, taken, flagged]() mutable {
                L(skipped);
                if (taken != 0) sub(r14, static_cast<int32_t>(taken));
                if (flagged) mov(byte[r15 + offsetof(TNativeState, skip)], 0);
                jmp(join, T_NEAR);
            });
            return;
        }
        Canonicalize();
        L(join);
        _outOfLine.push_back([this, skipped, join, taken, flagged, before]() mutable {
            L(skipped);
            EmitCanonical(before);
            if (taken != 0) sub(r14, static_cast<int32_t>(taken));
            if (flagged) mov(byte[r15 + offsetof(TNativeState, skip)], 0);
            jmp(join, T_NEAR);
        });
    }

    // ---- Items -----------------------------------------------------------

    void Lower(const TItem& item) {
        _item = &item;
        switch (item.kind) {
            case TItemKind::Command:
                Command(item);
                ++_steps;
                return;
            case TItemKind::Skip:
                // Tested when the next instruction comes.
                _st.s[_st.cur].At(0);
                ++_steps;
                _pending = {TPending::Static, item.op == TOp::SkipIfZero};
                return;
            case TItemKind::Read: ReadItem(item); return;
            case TItemKind::Quote: QuoteItem(item); return;
            case TItemKind::Define: DefineItem(item); return;
            case TItemKind::Exit: {
                TExit& out = AddExit(TExitKind::Unhandled, item.context, item.pos);
                jmp(out.label, T_NEAR);
                return;
            }
            case TItemKind::Inline:
                ++_steps;  // the macro character
                Seq(item.body);
                return;
            case TItemKind::Call: CallItem(item, nullptr); return;
            case TItemKind::Loop: LoopItem(item, nullptr); return;
        }
    }

    // Jumps to `out` when a closing bracket `close` does not go round again.
    void JumpUnlessRoundGoesOn(TOp close, const Label& out) {
        const bool until = close == TOp::UntilClose;
        const TEntry& top = _st.s[_st.cur].At(0);
        if (top.kind == TEntry::Const) {
            if ((top.k == 0) != until) jmp(out, T_NEAR);
            return;
        }
        if (top.kind == TEntry::Reg) {
            test(Reg16(top.reg), Reg16(top.reg));
        } else {
            cmp(Cell16(_st.cur, 0), 0);
        }
        if (until) {
            jnz(out, T_NEAR);
        } else {
            jz(out, T_NEAR);
        }
    }

    // An inner loop. `head`, when given, is bound to where its body starts
    // with the head's checks (a skip that passed over the opening bracket).
    void LoopItem(const TItem& loop, Label* skipHead) {
        const int ctx = loop.context;
        const TSegment& head = _r.points[static_cast<size_t>(loop.head)];
        Canonicalize();
        _steps += 1;  // the opening bracket
        FoldSteps();
        // Out of line code jumps here after this returns: a label of the
        // lowering's own, since a copy of a label taken before it is bound
        // loses its place once the original is gone.
        Label* after = NewLabel();
        Label entry, body;
        // "[" on 0 and "(" on anything else go on after the loop.
        cmp(word[Top(_st.cur) - 2], 0);
        if (loop.op == TOp::WhileOpen) {
            jz(*after, T_NEAR);
        } else {
            jnz(*after, T_NEAR);
        }
        if (skipHead != nullptr) L(*skipHead);
        L(entry);
        Arrive(loop.head, ctx, loop.pos + 1);
        TCanon canon;
        if (head.cached) canon = LoadCanon(loop.head);
        L(body);
        Seq(loop.body);
        _table = loop.table;  // a round leaves the table as it found it
        Label out;
        if (_pending.kind != TPending::None) {
            // The closing bracket skipped: out of the loop, that step untaken.
            Label run;
            Label skipped = SkipBranch(run);
            const TState state = _st;
            const int64_t steps = _steps;
            _outOfLine.push_back([this, skipped, state, steps, after]() mutable {
                L(skipped);
                EmitCanonical(state);
                if (steps != 0) add(r14, static_cast<int32_t>(steps));
                jmp(*after, T_NEAR);
            });
            L(run);
        }
        const TState atClose = _st;
        const int64_t stepsAtClose = _steps;
        JumpUnlessRoundGoesOn(loop.closeOp, out);
        _steps += 2;
        RoundEnd(head, canon);
        FoldSteps();
        TExit& next = AddExit(TExitKind::CheckFailed, ctx, loop.pos + 1, 0, _st);
        Check(loop.head, head.cached, next.label);
        jmp(body, T_NEAR);
        // Out through the closing bracket: counted, the cells to memory.
        L(out);
        _st = atClose;
        _steps = stepsAtClose + 1;
        Canonicalize();
        FoldSteps();
        L(*after);
        Arrive(loop.after, ctx, loop.closePos + 1);
    }

    // The bodies inlined around `ctx`, outermost first, up to its function
    // or the root: the frames an interpreter would have for them.
    std::vector<const TContext*> InlineChain(int ctx) const {
        std::vector<const TContext*> chain;
        for (int k = ctx; Context(k).parent >= 0; k = Context(k).parent) {
            chain.insert(chain.begin(), &Context(k));
        }
        return chain;
    }
    // Stores the frames of `chain` from the frame at rcx on.
    void StoreFrames(const std::vector<const TContext*>& chain) {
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

    void CallItem(const TItem& call, Label* skipAfter) {
        const int ctx = call.context;
        const TFunction& fn = _r.functions[static_cast<size_t>(call.function)];
        // A call from an inlined body puts the frames of the bodies around
        // it below its own, as the interpreter has them, and takes them
        // off again when it returns.
        const std::vector<const TContext*> chain = InlineChain(ctx);
        const int32_t levels = static_cast<int32_t>(chain.size());
        // Room for the frames and the bodies the function inlines, within
        // the nesting limit; else the interpreter makes the call.
        TExit& full = AddExit(TExitKind::Unhandled, ctx, call.pos);
        mov(rax, ptr[r15 + offsetof(TNativeState, depth)]);
        lea(rcx, ptr[rax + levels + 1 + fn.inlined]);
        cmp(rcx, ptr[r15 + offsetof(TNativeState, depthLimit)]);
        ja(full.label, T_NEAR);
        Canonicalize();
        _steps += 1;  // the macro character
        FoldSteps();
        Label back;
        mov(rcx, rax);
        shl(rcx, 4);
        add(rcx, ptr[r15 + offsetof(TNativeState, frames)]);
        StoreFrames(chain);
        const int32_t at = levels * static_cast<int32_t>(sizeof(TFrame));
        mov(rdx, call.pos);
        mov(qword[rcx + at + offsetof(TFrame, position)], rdx);
        mov(word[rcx + at + offsetof(TFrame, macro)], static_cast<uint16_t>(Context(ctx).macro));
        mov(byte[rcx + at + offsetof(TFrame, invoker)],
            static_cast<uint8_t>(Context(fn.context).macro));
        lea(rdx, ptr[rip + back]);
        lea(rsi, ptr[rip + _start]);
        sub(rdx, rsi);
        mov(dword[rcx + at + offsetof(TFrame, resume)], edx);
        add(rax, levels + 1);
        mov(ptr[r15 + offsetof(TNativeState, depth)], rax);
        jmp(_functionLabels[static_cast<size_t>(call.function)], T_NEAR);
        L(back);
        if (levels != 0) sub(qword[r15 + offsetof(TNativeState, depth)], levels);
        if (skipAfter != nullptr) L(*skipAfter);
        Arrive(call.after, ctx, call.pos + 1);
        if (fn.endsWithSkip) _pending = {TPending::Flag, false};
    }

    // ---- Commands --------------------------------------------------------

    void Command(const TItem& item) {
        const TOp op = item.op;
        const int cur = _st.cur;
        TModel& s = _st.s[cur];
        if (item.exact >= 0 && item.exact < ShapeOf(op).need) {
            MissingCells(item, cur);
            return;
        }
        switch (CategoryOf(op)) {
            case TCategory::None: break;  // Nop: the plan makes no other command item
            case TCategory::Push: PushCell(cur, {TEntry::Const, -1, 0}); break;
            case TCategory::Move:
                if (op == TOp::BottomToTop && item.exact >= 0 && item.exact < 3) {
                    // On two cells a swap in place; on fewer nothing.
                    if (item.exact == 2) Move(TMoveOp::Swap, cur);
                } else if (op == TOp::TopToBottom && item.exact >= 1) {
                    TopToBottomKept(cur, item.exact);
                } else if (op == TOp::BottomToTop && !item.sure) {
                    BottomToTopByCount(cur);
                } else {
                    Move(AsMove(op), cur);
                }
                break;
            case TCategory::Top: Unary(AsTop(op), cur); break;
            case TCategory::Pair: Pair(AsPair(op), cur, item); break;
            case TCategory::Count: {
                const int r = _regs.Take();
                mov(Reg64(r), Top(cur));
                sub(Reg64(r), Bottom(cur));
                shr(Reg64(r), 1);
                if (s.off != 0) add(Reg32(r), s.off);
                PushCell(cur, {TEntry::Reg, r, 0});
                break;
            }
            case TCategory::Write: Write(item, AsWrite(op) == TWriteOp::WriteNumber); break;
            case TCategory::Mode: _st.cur ^= 1; break;
            case TCategory::Copy: {
                const TEntry top = s.At(0);
                if (top.kind == TEntry::Const) {
                    PushCell(cur ^ 1, top);
                } else {
                    const int r = _regs.Take();
                    LoadInto(r, cur, 0, true);
                    PushCell(cur ^ 1, {TEntry::Reg, r, 0});
                }
                break;
            }
            // Their own items, never commands.
            case TCategory::Skip:
            case TCategory::Jump:
            case TCategory::Read:
            case TCategory::Define:
            case TCategory::Quote: throw TCannot{};
        }
    }

    void Move(TMoveOp op, int cur) {
        TModel& s = _st.s[cur];
        switch (op) {
            case TMoveOp::Drop: _regs.Free(s.Take()); break;
            case TMoveOp::DropSecond: {
                if (s.At(0).kind == TEntry::Mem) InReg(cur, 0);
                const TEntry top = s.Take();
                _regs.Free(s.Take());
                s.Push(top);
                break;
            }
            case TMoveOp::Swap:
                for (int d = 0; d < 2; ++d) {
                    if (s.At(d).kind == TEntry::Mem) InReg(cur, d);
                }
                std::swap(s.At(0), s.At(1));
                break;
            case TMoveOp::TopToBottom: {
                if (s.At(0).kind == TEntry::Mem) InReg(cur, 0);
                // The top cell comes off before the bottom takes it.
                Room(cur, false, 1);
                const TEntry top = s.Take();
                if (top.kind == TEntry::Reg) {
                    mov(word[Bottom(cur) - 2], Reg16(top.reg));
                } else {
                    mov(word[Bottom(cur) - 2], top.k);
                }
                sub(Bottom(cur), 2);
                _regs.Free(top);
                break;
            }
            case TMoveOp::BottomToTop: {
                // Three cells or more (the checks made sure): the bottom is
                // in memory below every cell the model holds only while it
                // holds at most two; else they go to memory first, or the
                // bottom read could be a cell not yet stored.
                if (_st.s[cur].list.size() > 2) EmitCanonicalStack(cur);
                const int r = _regs.Take();
                movzx(Reg32(r), word[Bottom(cur)]);
                add(Bottom(cur), 2);
                PushCell(cur, {TEntry::Reg, r, 0});
                break;
            }
        }
    }

    // A command on a stack the plan knows holds fewer cells than it reads
    // (`item.exact`): a pair pushes its value alone (a missing top reads as
    // 0), and the others leave the stack as it is.
    void MissingCells(const TItem& item, int cur) {
        if (CategoryOf(item.op) != TCategory::Pair) return;
        const TPairOp op = AsPair(item.op);
        if (item.exact == 0 || op == TPairOp::Greater) {
            PushCell(cur, {TEntry::Const, -1, AloneValue(op, 0)});
            return;
        }
        const TEntry top = _st.s[cur].At(0);
        if (top.kind == TEntry::Const) {
            PushCell(cur, {TEntry::Const, -1, AloneValue(op, top.k)});
            return;
        }
        const int r = _regs.Take();
        LoadInto(r, cur, 0);
        if (op == TPairOp::Equal) {
            xor_(ecx, ecx);
            test(Reg32(r), Reg32(r));
            sete(cl);
            mov(Reg32(r), ecx);
        }
        PushCell(cur, {TEntry::Reg, r, 0});
    }

    // "$" on a stack of `cells` cells, all of them kept in the model: the
    // top entry becomes the deepest, with no store (the memory under the
    // bottom is written when the model is).
    void TopToBottomKept(int cur, int cells) {
        TModel& s = _st.s[cur];
        if (s.At(0).kind == TEntry::Mem) InReg(cur, 0);
        Room(cur, false, 1);
        const TEntry top = s.Take();
        if (cells >= 2) s.At(cells - 2);
        if (static_cast<int>(s.list.size()) != cells - 1) throw TCannot{};
        s.list.insert(s.list.begin(), top);
        sub(Bottom(cur), 2);
    }

    // Room for a cell at an end of stack i where the segment does not check
    // it: `cells` model cells stand between the Top register and the end the
    // cell goes to (at the top: the model's offset before the push; at the
    // bottom, none). Without room, the model's cells go to memory, the stack
    // makes room as a push would, and the registers follow its cells; the
    // model stays as it is. No room at all stops the run here.
    void Room(int i, bool atTop, int removed = 0) {
        const TSegment& p = _r.points[static_cast<size_t>(_segment)];
        if (atTop ? !p.riseByStep[i] : !p.fallByStep[i]) return;
        const int off = _st.s[i].off;
        if (atTop) {
            // Room no higher than a check before it (passed, or made by
            // the stack) already holds.
            if (off + 1 <= _knownRise[i]) return;
            _knownRise[i] = off + 1 - removed;
        } else {
            // Making room below may take it from above, and leaves the Top
            // register a cell above the stack's end ("$" takes the top cell
            // after the room is made): not even its own height is known.
            _knownRise[i] = kNoRoomKnown;
        }
        Label slow, done;
        if (atTop) {
            lea(rax, ptr[Top(i) + (off + 1) * 2]);
            cmp(rax, ptr[r15 + Field(offsetof(TNativeState, limit), i)]);
            ja(slow, T_NEAR);
        } else {
            cmp(Bottom(i), ptr[r15 + Field(offsetof(TNativeState, store), i)]);
            je(slow, T_NEAR);
        }
        L(done);
        const std::vector<int> saved = Busy();
        const TState model = _st;
        TExit& full = AddExit(TExitKind::Stopped, _item->context, _item->pos, _steps + 1, _st);
        full.stop = TStop::OutOfMemory;
        // The real end: `removed` cells of the model already taken off it.
        const int end = off - removed;
        _outOfLine.push_back([this, slow, done, saved, model, i, atTop, end, &full]() mutable {
            L(slow);
            Flush(model.s[i], i);
            lea(rax, ptr[Top(i) + end * 2]);
            mov(ptr[r15 + Field(offsetof(TNativeState, top), i)], rax);
            mov(ptr[r15 + Field(offsetof(TNativeState, bottom), i)], Bottom(i));
            Save(saved);
            mov(rdi, r15);
            mov(esi, i);
            mov(edx, atTop ? 1 : 0);
            mov(rax, reinterpret_cast<uint64_t>(&Reserve));
            call(rax);
            Restore(saved);
            mov(Top(i), ptr[r15 + Field(offsetof(TNativeState, top), i)]);
            if (end != 0) sub(Top(i), end * 2);
            mov(Bottom(i), ptr[r15 + Field(offsetof(TNativeState, bottom), i)]);
            test(eax, eax);
            jz(full.label, T_NEAR);
            jmp(done, T_NEAR);
        });
    }
    // A cell onto stack i's model, with room for it.
    void PushCell(int i, TEntry e) {
        Room(i, true);
        _st.s[i].Push(e);
    }

    // "s" as the interpreter does it by the count: nothing on one cell or
    // none, the two cells swapped in place on two, and on more the bottom
    // cell moved to the top, the stack's cells in memory.
    void BottomToTopByCount(int cur) {
        EmitCanonicalStack(cur);
        Label done, two;
        mov(rax, Top(cur));
        sub(rax, Bottom(cur));
        cmp(rax, 4);
        jb(done, T_NEAR);
        je(two, T_NEAR);
        movzx(ecx, word[Bottom(cur)]);
        add(Bottom(cur), 2);
        if (_r.points[static_cast<size_t>(_segment)].riseByStep[cur]) {
            // The bottom cell is off; the top may need room for it.
            Label room;
            cmp(Top(cur), ptr[r15 + Field(offsetof(TNativeState, limit), cur)]);
            jb(room, T_NEAR);
            mov(ptr[r15 + Field(offsetof(TNativeState, top), cur)], Top(cur));
            mov(ptr[r15 + Field(offsetof(TNativeState, bottom), cur)], Bottom(cur));
            const std::vector<int> saved = Busy();
            Save(saved);
            push(rcx);
            push(rcx);
            mov(rdi, r15);
            mov(esi, cur);
            mov(edx, 1);
            mov(rax, reinterpret_cast<uint64_t>(&Reserve));
            call(rax);
            pop(rcx);
            pop(rcx);
            Restore(saved);
            mov(Top(cur), ptr[r15 + Field(offsetof(TNativeState, top), cur)]);
            mov(Bottom(cur), ptr[r15 + Field(offsetof(TNativeState, bottom), cur)]);
            L(room);
        }
        mov(word[Top(cur)], cx);
        add(Top(cur), 2);
        jmp(done, T_NEAR);
        L(two);
        movzx(ecx, word[Bottom(cur)]);
        movzx(edx, word[Bottom(cur) + 2]);
        mov(word[Bottom(cur)], dx);
        mov(word[Bottom(cur) + 2], cx);
        L(done);
    }

    void Unary(TTopOp op, int cur) {
        TEntry& top = _st.s[cur].At(0);
        if (top.kind == TEntry::Const) {
            top.k = TopValue(op, top.k);
            return;
        }
        const int r = InReg(cur, 0);
        const Reg16 r16(r);
        switch (op) {
            case TTopOp::Increment: inc(r16); break;
            case TTopOp::Decrement: dec(r16); break;
            case TTopOp::Double: shl(r16, 1); break;
            case TTopOp::Halve: shr(r16, 1); break;
            case TTopOp::Rotate: rol(r16, 1); break;
            case TTopOp::Square:
            case TTopOp::SquareComplement:
                // Squares past INT32_MAX come out as 0 (value::SquareOf); the
                // complement's square is that of the value plus one.
                movzx(ecx, r16);
                if (op == TTopOp::SquareComplement) inc(ecx);
                mov(eax, ecx);
                imul(eax, eax);
                xor_(edx, edx);
                cmp(ecx, 46340);
                cmova(eax, edx);
                mov(Reg32(r), eax);
                break;
        }
    }

    void Pair(TPairOp op, int cur, const TItem& item) {
        TModel& s = _st.s[cur];
        const TEntry top = s.At(0);
        const TEntry second = s.At(1);
        if (DividesBySecond(op)) {
            LoadInto(kRcx, cur, 1);
            TExit& zero = AddExit(TExitKind::DivisionByZero, item.context, item.pos);
            test(ecx, ecx);
            jz(zero.label, T_NEAR);
            LoadInto(kRax, cur, 0);
            xor_(edx, edx);
            div(ecx);
            const int r = _regs.Take();
            mov(Reg32(r), op == TPairOp::Divide ? eax : edx);
            PushCell(cur, {TEntry::Reg, r, 0});
            return;
        }
        if (top.kind == TEntry::Const && second.kind == TEntry::Const) {
            PushCell(cur, {TEntry::Const, -1, PairValue(op, top.k, second.k)});
            return;
        }
        const int r = _regs.Take();
        switch (op) {
            case TPairOp::Greater:
            case TPairOp::Equal: {
                LoadInto(kRax, cur, 0);
                LoadInto(kRcx, cur, 1);
                cmp(ax, cx);
                if (op == TPairOp::Greater) {
                    seta(al);
                } else {
                    sete(al);
                }
                movzx(Reg32(r), al);
                break;
            }
            case TPairOp::Add:
            case TPairOp::Subtract:
            case TPairOp::Multiply: {
                LoadInto(r, cur, 0, true);
                const Reg32 r32(r);
                if (second.kind == TEntry::Const) {
                    if (op == TPairOp::Add) add(r32, second.k);
                    if (op == TPairOp::Subtract) sub(r32, second.k);
                    if (op == TPairOp::Multiply) imul(r32, r32, second.k);
                } else {
                    const Reg32 b32 = second.kind == TEntry::Reg ? Reg32(second.reg) : ecx;
                    if (second.kind == TEntry::Mem) LoadInto(kRcx, cur, 1);
                    if (op == TPairOp::Add) add(r32, b32);
                    if (op == TPairOp::Subtract) sub(r32, b32);
                    if (op == TPairOp::Multiply) imul(r32, b32);
                }
                break;
            }
            case TPairOp::Divide:
            case TPairOp::Remainder: throw TCannot{};  // taken above
        }
        PushCell(cur, {TEntry::Reg, r, 0});
    }

    // The registers holding cells now, saved around a call into C++.
    std::vector<int> Busy() const {
        std::vector<int> saved;
        for (int r : kPool) {
            if (_regs.Busy(r)) saved.push_back(r);
        }
        return saved;
    }
    void Save(const std::vector<int>& saved) {
        if (saved.size() % 2 != 0) sub(rsp, 8);
        for (int r : saved) push(Reg64(r));
    }
    void Restore(const std::vector<int>& saved) {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) pop(Reg64(*it));
        if (saved.size() % 2 != 0) add(rsp, 8);
    }

    // Writes the top cell: into the output buffer where it fits and the
    // console would do no more than put the bytes there, else through the
    // console. The value is in eax on the way to the call.
    void Write(const TItem& item, bool number) {
        const int cur = _st.cur;
        LoadInto(kRax, cur, 0);
        Label slow, done;
        const int w = number ? _regs.TryTake() : -1;
        if (number && w >= 0) {
            PutNumber(w, slow);
            _regs.Free({TEntry::Reg, w, 0});
        } else if (!number) {
            PutCharacter(slow);
        } else {
            jmp(slow, T_NEAR);
        }
        L(done);
        const std::vector<int> saved = Busy();
        TExit& failed = AddExit(TExitKind::Stopped, item.context, item.pos, _steps + 1, _st);
        failed.stop = TStop::OutputFailed;
        _outOfLine.push_back([this, slow, done, saved, number, &failed]() mutable {
            L(slow);
            Save(saved);
            mov(esi, eax);
            mov(rdi, ptr[r15 + offsetof(TNativeState, console)]);
            mov(rax, reinterpret_cast<uint64_t>(number ? &WriteNumber : &WriteCharacter));
            call(rax);
            Restore(saved);
            test(eax, eax);
            jnz(failed.label, T_NEAR);
            jmp(done, T_NEAR);
        });
    }

    // One character of code eax, if it is a single byte the console would
    // just append.
    void PutCharacter(const Label& slow) {
        cmp(eax, 0x7f);
        ja(slow, T_NEAR);
        if (!_plainLineFeeds) {
            cmp(eax, 10);
            je(slow, T_NEAR);
        }
        mov(rcx, ptr[r15 + offsetof(TNativeState, outUsed)]);
        mov(rdx, ptr[rcx]);
        cmp(rdx, TConsole::kOutputSize);
        jae(slow, T_NEAR);
        add(qword[rcx], 1);
        add(rdx, ptr[r15 + offsetof(TNativeState, outData)]);
        mov(byte[rdx], al);
    }

    // The decimal digits of the cell in eax (below 65536: at most five),
    // when eight bytes fit: all five digits are made in one register, first
    // digit lowest, and shifted past the leading zeros.
    void PutNumber(int w, const Label& slow) {
        const Reg64 w64(w);
        mov(rdx, ptr[r15 + offsetof(TNativeState, outUsed)]);
        mov(rdx, ptr[rdx]);
        cmp(rdx, TConsole::kOutputSize - 8);
        ja(slow, T_NEAR);
        for (int k = 0; k < 4; ++k) {
            imul(ecx, eax, 52429);  // eax / 10 for eax < 65536
            shr(ecx, 19);
            lea(edx, ptr[rcx + rcx * 4]);
            add(edx, edx);
            sub(eax, edx);
            if (k == 0) {
                mov(Reg32(w), eax);
            } else {
                shl(w64, 8);
                or_(w64, rax);
            }
            mov(eax, ecx);
        }
        shl(w64, 8);
        or_(w64, rax);
        mov(rcx, w64);
        bts(rcx, 32);  // the last digit always stays
        bsf(rcx, rcx);
        and_(ecx, 0x38);
        mov(rax, 0x3030303030);
        add(w64, rax);
        shr(w64, cl);
        mov(rdx, ptr[r15 + offsetof(TNativeState, outUsed)]);
        mov(rax, ptr[rdx]);
        add(rax, ptr[r15 + offsetof(TNativeState, outData)]);
        mov(qword[rax], w64);
        shr(ecx, 3);
        neg(rcx);
        add(rcx, 5);
        add(qword[rdx], rcx);
    }

    // Literal text: copied into the output buffer where the console would
    // only put the bytes there, else through the console. A refused write
    // stops at the closing quote, as the interpreter does.
    void QuoteItem(const TItem& item) {
        const TCodeView& text = item.text;
        ++_steps;
        TExit& failed =
            AddExit(TExitKind::Stopped, item.context, item.pos + text.length + 1, _steps, _st);
        failed.stop = TStop::OutputFailed;
        const uint8_t* bytes = text.root->Bytes() + text.offset;
        const size_t size = static_cast<size_t>(text.length);
        if (size == 0) return;  // nothing is written, nothing can fail
        bool plain = size <= 64;
        for (size_t k = 0; k < size && plain; ++k) {
            plain = bytes[k] < 0x80 && (bytes[k] != 10 || _plainLineFeeds);
        }
        Label slow, done;
        const size_t padded = (size + 7) & ~size_t{7};
        if (plain) {
            mov(rcx, ptr[r15 + offsetof(TNativeState, outUsed)]);
            mov(rdx, ptr[rcx]);
            cmp(rdx, static_cast<int32_t>(TConsole::kOutputSize - padded));
            ja(slow, T_NEAR);
            add(qword[rcx], static_cast<int32_t>(size));
            add(rdx, ptr[r15 + offsetof(TNativeState, outData)]);
            for (size_t k = 0; k < padded; k += 8) {
                uint64_t chunk = 0;
                for (size_t b = 0; b < 8 && k + b < size; ++b) {
                    chunk |= static_cast<uint64_t>(bytes[k + b]) << (8 * b);
                }
                mov(rax, chunk);
                mov(qword[rdx + static_cast<int32_t>(k)], rax);
            }
        } else {
            jmp(slow, T_NEAR);
        }
        L(done);
        const std::vector<int> saved = Busy();
        _outOfLine.push_back([this, slow, done, saved, bytes, size, &failed]() mutable {
            L(slow);
            Save(saved);
            mov(rdi, ptr[r15 + offsetof(TNativeState, console)]);
            mov(rsi, reinterpret_cast<uint64_t>(bytes));
            mov(rdx, size);
            mov(rax, reinterpret_cast<uint64_t>(&WriteText));
            call(rax);
            Restore(saved);
            test(eax, eax);
            jnz(failed.label, T_NEAR);
            jmp(done, T_NEAR);
        });
    }

    void ReadItem(const TItem& item) {
        TExit& waits = AddExit(TExitKind::Unhandled, item.context, item.pos);
        const std::vector<int> saved = Busy();
        Save(saved);
        mov(rdi, r15);
        mov(esi, item.op == TOp::ReadNumber ? 1 : 0);
        mov(rax, reinterpret_cast<uint64_t>(&ReadLine));
        call(rax);
        Restore(saved);
        test(rax, rax);
        Label got;
        jns(got, T_NEAR);
        cmp(rax, kReadWaits);
        je(waits.label, T_NEAR);
        // The read ran and stops the run: which stop is -2 - the answer.
        TExit& stops = AddExit(TExitKind::Stopped, item.context, item.pos, _steps + 1, _st);
        stops.stopSet = true;
        neg(rax);
        sub(rax, 2);
        mov(byte[r15 + offsetof(TNativeState, stop)], al);
        jmp(stops.label, T_NEAR);
        L(got);
        const int r = _regs.Take();
        mov(Reg32(r), eax);
        // Counted after the push, whose stop for want of room counts it.
        PushCell(_st.cur, {TEntry::Reg, r, 0});
        ++_steps;
    }

    // A definition is the region's own till it leaves: the exits write the
    // table; here only which definition was the last, and when.
    void DefineItem(const TItem& item) {
        ++_steps;
        mov(dword[r15 + offsetof(TNativeState, lastDefined)], item.name);
        lea(rax, ptr[r14 + static_cast<int32_t>(_steps)]);
        mov(ptr[r15 + offsetof(TNativeState, lastDefinedStep)], rax);
    }

    const TRegion& _r;
    const bool _plainLineFeeds;
    TState _st;
    x64::TRegisters _regs;
    int64_t _steps = 0;            // counted since r14 was last brought up to date
    int _segment = 0;              // the check point whose segment is being lowered
    int _table = 0;                // the definitions made before what is being lowered
    const TItem* _item = nullptr;  // the item being lowered
    TPending _pending;
    // Per stack, model cells above the Top register known to have room on
    // every path to here (by a room check, or room the stack made): a push
    // no higher needs no check. Forgotten where the Top register, or the
    // room, may change; 0 where the Top register is where the stack ends
    // (a check point, canonical cells).
    int _knownRise[2] = {0, 0};
    static constexpr int kNoRoomKnown = -(1 << 20);
    Label _start;
    std::vector<Label> _functionLabels;
    std::vector<std::unique_ptr<TExit>> _exits;
    std::vector<std::function<void()>> _outOfLine;  // emitted after the region
    std::deque<Label> _labels;
};

}  // namespace

std::unique_ptr<TNativeTier> TNativeTier::Create() {
    return std::unique_ptr<TNativeTier>(new TNativeTier());
}

const char* TNativeTier::Status() { return DUOSTACK_NATIVE_STATUS; }

TNativeTier::~TNativeTier() { DropAll(); }

void TNativeTier::DropAll() {
    for (const TChunk& chunk : _chunks) {
        munmap(chunk.run, chunk.size);
        if (chunk.write != chunk.run) munmap(chunk.write, chunk.size);
    }
    _chunks.clear();
    _loops.clear();
    _chunkUsed = 0;
    _used = 0;
}

TNativeLoop* TNativeTier::Find(const TCompiledForm* form, int64_t open) {
    const auto it = _loops.find(TFormPosition{form, open});
    return it == _loops.end() ? nullptr : &it->second;
}

void TNativeTier::Drop(const TCompiledForm* form, int64_t open) { _loops.erase(TFormPosition{form, open}); }

uint8_t* TNativeTier::Place(size_t size, uint8_t*& write) {
    if (_chunks.empty() || kChunkSize - _chunkUsed < size) {
        if (_used + kChunkSize > kCodeCap) DropAll();
        TChunk chunk{nullptr, nullptr, kChunkSize};
        // Two mappings of one memory file: written through one, run through
        // the other.
        const int fd = memfd_create("duostack-code", MFD_CLOEXEC);
        if (fd >= 0 && ftruncate(fd, static_cast<off_t>(kChunkSize)) == 0) {
            void* run = mmap(nullptr, kChunkSize, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
            void* written = mmap(nullptr, kChunkSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (run != MAP_FAILED && written != MAP_FAILED) {
                chunk.run = static_cast<uint8_t*>(run);
                chunk.write = static_cast<uint8_t*>(written);
            } else {
                if (run != MAP_FAILED) munmap(run, kChunkSize);
                if (written != MAP_FAILED) munmap(written, kChunkSize);
            }
        }
        if (fd >= 0) close(fd);
        if (chunk.run == nullptr) {
            void* base = mmap(nullptr, kChunkSize, PROT_READ | PROT_EXEC,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (base == MAP_FAILED) return nullptr;
            chunk.run = chunk.write = static_cast<uint8_t*>(base);
        }
        _chunks.push_back(chunk);
        _chunkUsed = 0;
        _used += kChunkSize;
    }
    const TChunk& chunk = _chunks.back();
    uint8_t* at = chunk.run + _chunkUsed;
    write = chunk.write + _chunkUsed;
    _chunkUsed += (size + 15) & ~size_t{15};
    return at;
}

TNativeLoop* TNativeTier::Compile(const TCompiledForm* form, const TMachine& machine,
                                  const TConsole& console, const TCodeView& code, TMacroId macro,
                                  int64_t open, int64_t close, TByCounts byCounts) {
    // Assembled apart (the code is position-independent), then copied into
    // place.
    if (_staging == nullptr) _staging.reset(new (std::nothrow) uint8_t[kStagingSize]);
    if (_staging == nullptr) return nullptr;
    size_t size = 0;
    std::shared_ptr<const TRegion> made;
    // With the top cells of loops in registers first; if they do not fit,
    // in memory.
    // By the counts (if asked) and then without, where their code cannot
    // be made.
    bool counts = byCounts == TByCounts::Yes;
    for (int attempt = 0; attempt < 4 && made == nullptr; ++attempt) {
        const int cache = attempt % 2 == 0 ? 1 : 0;
        if (attempt == 2) {
            if (!counts) break;
            counts = false;
        }
        std::optional<TRegion> region =
            PlanRegion(machine, code, macro, open, close, cache != 0, counts);
        if (!region) return nullptr;
        if (counts && !UsesCounts(*region)) counts = false;
        if (attempt >= 2) region->countsFailed = true;
        try {
            TRegionLowering lowering(_staging.get(), kStagingSize, *region,
                                     console.PlainLineFeeds());
            lowering.Emit();
            size = lowering.getSize();
            made = std::make_shared<const TRegion>(std::move(*region));
        } catch (const TCannot&) {
        } catch (const Xbyak::Error&) {
            return nullptr;  // more code than one region may take
        }
    }
    if (made == nullptr) return nullptr;
    uint8_t* write = nullptr;
    uint8_t* at = Place(size, write);
    if (at == nullptr) return nullptr;
    const TChunk& chunk = _chunks.back();
    if (chunk.write == chunk.run) {
        static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t from = reinterpret_cast<uintptr_t>(at) & ~(page - 1);
        const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + size + page - 1) & ~(page - 1);
        void* pages = reinterpret_cast<void*>(from);
        if (mprotect(pages, to - from, PROT_READ | PROT_WRITE) != 0) return nullptr;
        std::memcpy(at, _staging.get(), size);
        // A system that refuses executable pages gets no machine code.
        if (mprotect(pages, to - from, PROT_READ | PROT_EXEC) != 0) {
            _loops.clear();
            return nullptr;
        }
    } else {
        std::memcpy(write, _staging.get(), size);
    }
    ++_compiles;
    // The region is planned under the table a round leaves; the first round
    // may be the one that makes it, so the table now may differ (in what the
    // region defines before it reads): then the entry checks it.
    const uint64_t validFor = StillValid(*made, machine) ? machine.MacroVersion() : kNotValidated;
    TNativeLoop loop{reinterpret_cast<TNativeCode>(at), made, validFor, 0};
    // Keyed, as Find and Drop look it up, by the absolute position in the
    // buffer: `open` is in `code`, which may be a macro body.
    auto [it, inserted] =
        _loops.insert_or_assign(TFormPosition{form, code.offset + open}, std::move(loop));
    return &it->second;
}

}  // namespace duostack
