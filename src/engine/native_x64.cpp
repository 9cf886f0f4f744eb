// The native tier on x86-64: one loop at a time, assembled with xbyak.
//
// A loop's plan (native_analysis.h) says what a round does to the stacks;
// lowering walks the round once over the model of both stacks
// (native_x64_model.h): the cells a round reads are loaded into registers as
// they are needed, the cells it makes stay in registers, and only what is
// still there at the end of the round, or at an exit, is written back. A
// stack whose top ends a round where it began keeps its top cells in the
// same registers from round to round. Every way out is a TExitKind with its
// contract (native.h), and writes back the model it was taken with.
#include <sys/mman.h>
#include <unistd.h>
#include <xbyak/xbyak.h>

#include <cstddef>
#include <cstring>
#include <functional>

#include "console/console.h"
#include "engine/commands.h"
#include "engine/compiled.h"
#include "engine/native.h"
#include "engine/native_analysis.h"
#include "engine/native_x64_model.h"

namespace duostack {

namespace {

using Xbyak::Label;
using Xbyak::Reg16;
using Xbyak::Reg32;
using Xbyak::Reg64;
using x64::kPool;
using x64::kRax;
using x64::kRcx;
using x64::TCannot;
using x64::TEntry;
using x64::TModel;
using x64::TState;

constexpr size_t kChunkSize = 256 << 10;
constexpr size_t kStagingSize = kChunkSize / 2;  // the most code one loop may take

uint32_t WriteNumber(TConsole* console, uint32_t value) {
    console->WriteDecimal(value);
    return console->WriteFailed();
}

uint32_t WriteCharacter(TConsole* console, uint32_t value) {
    console->WriteChar(static_cast<uint16_t>(value));
    return console->WriteFailed();
}

struct TExit {
    Label label;
    TState state;
    TExitKind kind;
    int64_t at;  // the body position it concerns (DivisionByZero, WriteRefused)
};

class TLoopLowering : public Xbyak::CodeGenerator {
public:
    TLoopLowering(void* at, size_t room, const TLoopPlan& plan, bool plainLineFeeds)
        : Xbyak::CodeGenerator(room, at),
          _plan(plan),
          _n(static_cast<int64_t>(plan.body.size())),
          _plainLineFeeds(plainLineFeeds) {}

    void Emit() {
        // Prologue: the state into registers.
        push(rbx), push(rbp), push(r12), push(r13), push(r14), push(r15);
        sub(rsp, 8);
        mov(r15, rdi);
        for (int i = 0; i < 2; ++i) {
            mov(Top(i), ptr[r15 + Field(offsetof(TNativeState, top), i)]);
            mov(Bottom(i), ptr[r15 + Field(offsetof(TNativeState, bottom), i)]);
        }
        mov(r14, ptr[r15 + offsetof(TNativeState, steps)]);

        // The checks before the first round, against the shapes.
        TExit& before = AddExit(TExitKind::RoundStart);
        for (int i = 0; i < 2; ++i) CheckStack(i, true, before.label);
        cmp(r14, ptr[r15 + offsetof(TNativeState, roundLimit)]);
        ja(before.label, T_NEAR);

        // Cells kept between rounds.
        for (int i = 0; i < 2; ++i) {
            if (!_plan.shape[i].cached) continue;
            for (int d = _plan.shape[i].deep - 1; d >= 0; --d) {
                const int r = _regs.Take();
                movzx(Reg32(r), word[Top(i) + (-1 - d) * 2]);
                _st.s[i].list.push_back({TEntry::Reg, r, 0});
                _canon[i].push_back(r);  // deepest first
            }
        }
        const TState head = _st;
        const x64::TRegisters headRegs = _regs;

        Label body;
        L(body);
        for (int64_t j = 0; j < _n;) j += Op(j);

        // The closing bracket: "]" goes round again while the top is not 0,
        // ")" while it is.
        {
            const bool until = _plan.close == TOp::UntilClose;
            TExit& done = AddExit(TExitKind::LoopDone);
            const TEntry& top = _st.s[0].At(0);
            if (top.kind == TEntry::Const) {
                if ((top.k == 0) != until) jmp(done.label, T_NEAR);
            } else {
                if (top.kind == TEntry::Reg) {
                    test(Reg16(top.reg), Reg16(top.reg));
                } else {
                    cmp(Cell16(0, 0), 0);
                }
                if (until) {
                    jnz(done.label, T_NEAR);
                } else {
                    jz(done.label, T_NEAR);
                }
            }
        }

        // The end of a round: what is in registers back where it belongs.
        for (int i = 0; i < 2; ++i) {
            if (_plan.shape[i].cached) continue;
            Flush(_st.s[i], i);
            if (_st.s[i].off != 0) add(Top(i), _st.s[i].off * 2);
        }
        MoveToCanon();
        _st = head;
        _regs = headRegs;
        add(r14, _n + 2);
        TExit& next = AddExit(TExitKind::RoundStart);
        for (int i = 0; i < 2; ++i) CheckStack(i, false, next.label);
        cmp(r14, ptr[r15 + offsetof(TNativeState, roundLimit)]);
        jbe(body, T_NEAR);
        jmp(next.label, T_NEAR);

        for (const auto& emit : _outOfLine) emit();

        // The exits, each writing back the model it was taken with.
        Label epilogue;
        for (const std::unique_ptr<TExit>& exit : _exits) {
            TExit& e = *exit;
            const TExitPlace place = PlaceOf(e.kind, e.at, _n);
            L(e.label);
            for (int i = 0; i < 2; ++i) {
                Flush(e.state.s[i], i);
                if (e.state.s[i].off != 0) lea(Top(i), ptr[Top(i) + e.state.s[i].off * 2]);
                mov(ptr[r15 + Field(offsetof(TNativeState, top), i)], Top(i));
                mov(ptr[r15 + Field(offsetof(TNativeState, bottom), i)], Bottom(i));
            }
            lea(rax, ptr[r14 + static_cast<int32_t>(place.steps)]);
            mov(ptr[r15 + offsetof(TNativeState, steps)], rax);
            mov(qword[r15 + offsetof(TNativeState, exit)], static_cast<int32_t>(place.exit));
            mov(dword[r15 + offsetof(TNativeState, switched)], e.state.cur);
            mov(dword[r15 + offsetof(TNativeState, exitKind)], static_cast<uint32_t>(e.kind));
            jmp(epilogue, T_NEAR);
        }
        L(epilogue);
        add(rsp, 8);
        pop(r15), pop(r14), pop(r13), pop(r12), pop(rbp), pop(rbx);
        ret();
    }

private:
    static Reg64 Top(int i) { return i == 0 ? Xbyak::util::r12 : Xbyak::util::r13; }
    static Reg64 Bottom(int i) { return i == 0 ? Xbyak::util::rbx : Xbyak::util::rbp; }
    static size_t Field(size_t base, int i) { return base + static_cast<size_t>(i) * sizeof(Cell*); }

    // An exit taken with the model as it stands now.
    TExit& AddExit(TExitKind kind, int64_t at = 0) {
        _exits.push_back(std::make_unique<TExit>());
        TExit& e = *_exits.back();
        e.state = _st;
        e.kind = kind;
        e.at = at;
        return e;
    }

    // A stack's cells, room and bottom room for a round; `first` checks all,
    // later rounds only what a round can use up.
    void CheckStack(int i, bool first, const Label& fail) {
        const TRoundShape& shape = _plan.shape[i];
        if (shape.need > 0 && (first || shape.Shrinks())) {
            mov(rax, Top(i));
            sub(rax, Bottom(i));
            cmp(rax, shape.need * 2);
            jl(fail, T_NEAR);
        }
        if (shape.rise > 0 && (first || shape.Climbs())) {
            lea(rax, ptr[Top(i) + shape.rise * 2]);
            cmp(rax, ptr[r15 + Field(offsetof(TNativeState, limit), i)]);
            ja(fail, T_NEAR);
        }
        if (shape.fall < 0 && (first || shape.Sinks())) {
            lea(rax, ptr[Bottom(i) + shape.fall * 2]);
            cmp(rax, ptr[r15 + Field(offsetof(TNativeState, store), i)]);
            jb(fail, T_NEAR);
        }
    }

    // The memory of the cell `depth` below the top of stack i.
    Xbyak::Address Cell16(int i, int depth) {
        return word[Top(i) + (_st.s[i].off - 1 - depth) * 2];
    }
    // Zero-extends a cell into the 32-bit register r; `wide` for a use that
    // reads only the low 16 bits, where a plain move is cheaper.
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
    // The cell in a register of its own.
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
    // Cached stacks: the cells back into the registers they began the round in.
    void MoveToCanon() {
        struct TMove { int dst; TEntry src; };
        std::vector<TMove> moves;
        for (int i = 0; i < 2; ++i) {
            if (!_plan.shape[i].cached) continue;
            const TModel& model = _st.s[i];
            if (model.off != 0 || model.list.size() != _canon[i].size()) throw TCannot{};
            for (size_t x = 0; x < model.list.size(); ++x) {
                const TEntry& e = model.list[x];
                if (e.kind == TEntry::Mem) throw TCannot{};
                if (e.kind == TEntry::Reg && e.reg == _canon[i][x]) continue;
                moves.push_back({_canon[i][x], e});
            }
        }
        for (;;) {
            bool any = false, progress = false;
            for (size_t x = 0; x < moves.size(); ++x) {
                TMove& mv = moves[x];
                if (mv.src.kind != TEntry::Reg) continue;
                any = true;
                bool blocked = false;
                for (const TMove& other : moves) {
                    blocked = blocked || (other.src.kind == TEntry::Reg && other.src.reg == mv.dst &&
                                          &other != &mv);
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
        for (const TMove& mv : moves) mov(Reg32(mv.dst), mv.src.k);
    }

    // Writes the top cell: into the output buffer where it fits and the
    // console would do no more than put the bytes there, else through the
    // console, keeping the cells in registers. The value is in eax on the
    // way to the call.
    void Write(int64_t j, bool number) {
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

        std::vector<int> saved;
        for (int r : kPool) {
            if (_regs.Busy(r)) saved.push_back(r);
        }
        TExit& failed = AddExit(TExitKind::WriteRefused, j);
        _outOfLine.push_back([this, slow, done, saved, number, &failed]() mutable {
            L(slow);
            if (saved.size() % 2 != 0) sub(rsp, 8);
            for (int r : saved) push(Reg64(r));
            mov(esi, eax);
            mov(rdi, ptr[r15 + offsetof(TNativeState, console)]);
            mov(rax, reinterpret_cast<uint64_t>(number ? &WriteNumber : &WriteCharacter));
            call(rax);
            for (auto it = saved.rbegin(); it != saved.rend(); ++it) pop(Reg64(*it));
            if (saved.size() % 2 != 0) add(rsp, 8);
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

    // "?" or "!" at j and what it may skip; returns the positions taken.
    // The skipped instruction leaves the model as running it does (the top
    // is a register first), so the two ways meet again; a skip is no step,
    // which the skipping way takes off the round's count.
    int64_t Skip(int64_t j, bool ifZero) {
        const int cur = _st.cur;
        const bool last = j + 1 == _n;
        const TOp next = last ? _plan.close : _plan.body[static_cast<size_t>(j + 1)];
        if (!last && CategoryOf(next) == TCategory::Top) InReg(cur, 0);
        Label skip, join;
        const TEntry& top = _st.s[cur].At(0);
        bool always = false, never = false;
        if (top.kind == TEntry::Const) {
            always = (top.k == 0) == ifZero;
            never = !always;
        } else {
            if (top.kind == TEntry::Reg) {
                test(Reg16(top.reg), Reg16(top.reg));
            } else {
                cmp(Cell16(cur, 0), 0);
            }
            if (ifZero) {
                jz(skip, T_NEAR);
            } else {
                jnz(skip, T_NEAR);
            }
        }
        if (last) {
            // Skipping the closing bracket leaves the loop, that step untaken.
            TExit& out = AddExit(TExitKind::CloseSkipped);
            if (always) jmp(out.label, T_NEAR);
            if (!always && !never) {
                _outOfLine.push_back([this, skip, &out]() mutable {
                    L(skip);
                    jmp(out.label, T_NEAR);
                });
            }
            return 1;
        }
        if (always) {
            sub(r14, 1);
            return 2;
        }
        Op(j + 1);
        L(join);
        if (!never) {
            _outOfLine.push_back([this, skip, join]() mutable {
                L(skip);
                sub(r14, 1);
                jmp(join, T_NEAR);
            });
        }
        return 2;
    }

    // The instruction at j; returns the positions taken.
    int64_t Op(int64_t j) {
        const TOp op = _plan.body[static_cast<size_t>(j)];
        const int cur = _st.cur;
        TModel& s = _st.s[cur];
        switch (CategoryOf(op)) {
            case TCategory::None: break;  // Nop: the plan takes no other
            case TCategory::Push: s.Push({TEntry::Const, -1, 0}); break;
            case TCategory::Move: Move(AsMove(op), cur); break;
            case TCategory::Top: Unary(AsTop(op), cur); break;
            case TCategory::Pair: Pair(AsPair(op), cur, j); break;
            case TCategory::Count: {
                const int r = _regs.Take();
                mov(Reg64(r), Top(cur));
                sub(Reg64(r), Bottom(cur));
                shr(Reg64(r), 1);
                if (s.off != 0) add(Reg32(r), s.off);
                s.Push({TEntry::Reg, r, 0});
                break;
            }
            case TCategory::Skip: return Skip(j, AsSkip(op) == TSkipOp::SkipIfZero);
            case TCategory::Write: Write(j, AsWrite(op) == TWriteOp::WriteNumber); break;
            case TCategory::Mode: _st.cur ^= 1; break;
            case TCategory::Copy: {
                const TEntry top = s.At(0);
                if (top.kind == TEntry::Const) {
                    _st.s[cur ^ 1].Push(top);
                } else {
                    const int r = _regs.Take();
                    LoadInto(r, cur, 0, true);
                    _st.s[cur ^ 1].Push({TEntry::Reg, r, 0});
                }
                break;
            }
            // Not in a plan: nested loops, input, definitions and text.
            case TCategory::Jump:
            case TCategory::Read:
            case TCategory::Define:
            case TCategory::Quote: throw TCannot{};
        }
        return 1;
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
                const int r = _regs.Take();
                movzx(Reg32(r), word[Bottom(cur)]);
                add(Bottom(cur), 2);
                s.Push({TEntry::Reg, r, 0});
                break;
            }
        }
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

    void Pair(TPairOp op, int cur, int64_t j) {
        TModel& s = _st.s[cur];
        const TEntry top = s.At(0);
        const TEntry second = s.At(1);
        if (DividesBySecond(op)) {
            LoadInto(kRcx, cur, 1);
            TExit& zero = AddExit(TExitKind::DivisionByZero, j);
            test(ecx, ecx);
            jz(zero.label, T_NEAR);
            LoadInto(kRax, cur, 0);
            xor_(edx, edx);
            div(ecx);
            const int r = _regs.Take();
            mov(Reg32(r), op == TPairOp::Divide ? eax : edx);
            s.Push({TEntry::Reg, r, 0});
            return;
        }
        if (top.kind == TEntry::Const && second.kind == TEntry::Const) {
            s.Push({TEntry::Const, -1, PairValue(op, top.k, second.k)});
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
        s.Push({TEntry::Reg, r, 0});
    }

    const TLoopPlan& _plan;
    const int64_t _n;
    const bool _plainLineFeeds;
    TState _st;
    x64::TRegisters _regs;
    std::vector<int> _canon[2];  // registers of the cached cells, deepest first
    std::vector<std::unique_ptr<TExit>> _exits;
    std::vector<std::function<void()>> _outOfLine;  // emitted after the loop
};

}  // namespace

std::unique_ptr<TNativeTier> TNativeTier::Create() {
    return std::unique_ptr<TNativeTier>(new TNativeTier());
}

const char* TNativeTier::Status() { return DUOSTACK_NATIVE_STATUS; }

TNativeTier::~TNativeTier() { DropAll(); }

void TNativeTier::DropAll() {
    for (const TChunk& chunk : _chunks) munmap(chunk.base, chunk.size);
    _chunks.clear();
    _loops.clear();
    _chunkUsed = 0;
    _used = 0;
}

const TNativeLoop* TNativeTier::Find(const TCompiledForm* form, int64_t open) const {
    const auto it = _loops.find(TKey{form, open});
    return it == _loops.end() ? nullptr : &it->second;
}

const TNativeLoop* TNativeTier::Compile(const TCompiledForm* form, const TMachine& machine,
                                        const TConsole& console, int64_t open, int64_t close) {
    const int64_t n = close - open - 1;
    const uint8_t* body = form->Root()->Bytes() + open + 1;

    // Assembled apart (the code is position-independent), then copied into
    // place: only the pages it lands on turn writable, and only while it is
    // copied, which keeps a compile to a few microseconds.
    if (_staging == nullptr) _staging.reset(new (std::nothrow) uint8_t[kStagingSize]);
    if (_staging == nullptr) return nullptr;
    size_t size = 0;
    bool made = false;
    uint32_t roundSteps = 0;
    // With the top cells in registers first; if they do not fit, in memory.
    for (int cache = 1; cache >= 0 && !made; --cache) {
        const std::optional<TLoopPlan> plan = PlanLoop(body, n, machine, cache != 0);
        if (!plan) return nullptr;
        try {
            TLoopLowering lowering(_staging.get(), kStagingSize, *plan, console.PlainLineFeeds());
            lowering.Emit();
            size = lowering.getSize();
            roundSteps = plan->RoundSteps();
            made = true;
        } catch (const TCannot&) {
        } catch (const Xbyak::Error&) {
            break;  // more code than the staging area holds
        }
    }
    if (!made) return nullptr;

    if (_chunks.empty() || kChunkSize - _chunkUsed < size) {
        if (_used + kChunkSize > kCodeCap) DropAll();
        void* base =
            mmap(nullptr, kChunkSize, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return nullptr;
        _chunks.push_back({static_cast<uint8_t*>(base), kChunkSize});
        _chunkUsed = 0;
        _used += kChunkSize;
    }
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uint8_t* at = _chunks.back().base + _chunkUsed;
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
    _chunkUsed += (size + 15) & ~size_t{15};
    auto [it, inserted] = _loops.insert_or_assign(
        TKey{form, open}, TNativeLoop{reinterpret_cast<TNativeCode>(at), roundSteps});
    return &it->second;
}

}  // namespace duostack
