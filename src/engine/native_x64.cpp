// The native tier on x86-64: one loop at a time, assembled with xbyak.
//
// A round is compiled once, over a model of both stacks: the cells a round
// reads are loaded into registers as they are needed, the cells it makes
// stay in registers, and only what is still there at the end of the round
// (or at an exit) is written back. A stack whose top ends a round where it
// began keeps its top cells in the same registers from round to round.
//
// Registers: r15 the state, r14 the step count at the start of the round,
// r12/r13 the tops and rbx/rbp the bottoms of stacks 0/1; cells live in
// rsi, rdi and r8 to r11, with only their low 16 bits meaningful; rax, rcx
// and rdx are scratch.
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

namespace duostack {

namespace {

using Xbyak::Label;
using Xbyak::Reg16;
using Xbyak::Reg32;
using Xbyak::Reg64;

// Longer bodies are left to the fast loop: their code could outgrow the
// staging area.
constexpr int64_t kMaxBody = 512;
constexpr size_t kChunkSize = 256 << 10;
constexpr size_t kStagingSize = kChunkSize / 2;  // the most code one loop may take

constexpr int kPool[] = {6, 7, 8, 9, 10, 11};  // rsi, rdi, r8..r11
constexpr int kRax = 0;
constexpr int kRcx = 1;

// The machine code could not be made; the loop stays with the fast loop.
struct TCannot {};

uint32_t WriteNumber(TConsole* console, uint32_t value) {
    console->WriteDecimal(value);
    return console->WriteFailed();
}

uint32_t WriteCharacter(TConsole* console, uint32_t value) {
    console->WriteChar(static_cast<uint16_t>(value));
    return console->WriteFailed();
}

// A cell of the model: as in memory, in a register, or a known value.
struct TEntry {
    enum TKind : uint8_t { Mem, Reg, Const };
    TKind kind = Mem;
    int reg = -1;
    uint16_t k = 0;
};

// One stack as the code stands at some point of a round. Below `list` the
// cells are as in memory. Entries keep their memory address while other
// cells come and go above them; one that moves is first made a register.
struct TModel {
    std::vector<TEntry> list;  // top last
    int off = 0;               // cells the top has moved this round
};

struct TState {
    TModel s[2];
    int cur = 0;  // the active stack: 0 as on entry, 1 after an odd number of "|"
};

// A round's shape on one stack, in cells: from a walk over the body.
struct TShape {
    int need = 0;    // cells a round needs on entry
    int rise = 0;    // highest the top goes above where it began
    int fall = 0;    // lowest the bottom goes below where it began (<= 0)
    int deep = 0;    // cells below the entry top that a round touches
    int endOff = 0;  // where the top ends a round
    int endBottom = 0;
    bool cached = false;  // the top `deep` cells stay in registers between rounds
};

struct TExit {
    Label label;
    TState state;
    int64_t exit;  // from the opening bracket
    int64_t steps;  // since the round began
    bool outputFailed;
};

class TLoopCompiler : public Xbyak::CodeGenerator {
public:
    TLoopCompiler(void* at, size_t room, const uint8_t* body, int64_t n, const TMachine& m,
                  bool plainLineFeeds)
        : Xbyak::CodeGenerator(room, at), _body(body), _n(n), _m(m), _plainLineFeeds(plainLineFeeds) {}

    // The shapes of a round; throws TCannot for a body the tier does not take.
    void Analyse(bool cache) {
        int off[2] = {0, 0}, bottom[2] = {0, 0}, lowest[2] = {0, 0};
        int cur = 0;
        struct TMove { int stack, off, count; };
        std::vector<TMove> moves;  // each "s": where it stands
        auto touch = [&](int i, int depth) {
            lowest[i] = std::min(lowest[i], off[i] - depth);
            _shape[i].need = std::max(_shape[i].need, depth - (off[i] - bottom[i]));
        };
        auto rise = [&](int i, int by) {
            off[i] += by;
            _shape[i].rise = std::max(_shape[i].rise, off[i]);
        };
        for (int64_t j = 0; j <= _n; ++j) {
            const TOp op = j == _n ? TOp::WhileClose : _m.Dispatch(false, _body[j]);
            if (OnTheTop(op)) {
                touch(cur, 1);
                continue;
            }
            switch (op) {
                case TOp::Nop: break;
                case TOp::PushZero:
                case TOp::CountCells: rise(cur, 1); break;
                case TOp::Drop: touch(cur, 1), rise(cur, -1); break;
                case TOp::DropSecond: touch(cur, 2), rise(cur, -1); break;
                case TOp::Swap: touch(cur, 2); break;
                case TOp::TopToBottom:
                    touch(cur, 1);
                    rise(cur, -1);
                    --bottom[cur];
                    _shape[cur].fall = std::min(_shape[cur].fall, bottom[cur]);
                    break;
                case TOp::BottomToTop:
                    moves.push_back({cur, off[cur], off[cur] - bottom[cur]});
                    rise(cur, 1);
                    ++bottom[cur];
                    break;
                case TOp::Add:
                case TOp::Subtract:
                case TOp::Multiply:
                case TOp::Divide:
                case TOp::Remainder:
                case TOp::Greater:
                case TOp::Equal: touch(cur, 2), rise(cur, 1); break;
                case TOp::SwitchStack: cur ^= 1; break;
                case TOp::CopyToOther: touch(cur, 1), rise(cur ^ 1, 1); break;
                case TOp::SkipIfZero:
                case TOp::SkipIfNonZero:
                    // Only before what leaves the stacks' shape alone either
                    // way, or before the closing bracket.
                    if (j + 1 < _n && !Skippable(_m.Dispatch(false, _body[j + 1]))) throw TCannot{};
                    touch(cur, 1);
                    break;
                case TOp::WhileClose:
                    if (cur != 0) throw TCannot{};  // the round would end on the other stack
                    touch(0, 1);
                    break;
                default: throw TCannot{};
            }
        }
        for (int i = 0; i < 2; ++i) {
            TShape& shape = _shape[i];
            shape.deep = -lowest[i];
            shape.endOff = off[i];
            shape.endBottom = bottom[i];
            shape.cached = cache && off[i] == 0 && shape.deep <= 3;
            // Cells kept in registers are loaded on entry, so they must be
            // there then, not only after "$" has moved one under them.
            if (shape.cached) shape.need = std::max(shape.need, shape.deep);
        }
        // "s" moves a cell only on three or more, and the bottom it takes
        // must lie below every cell the model may hold in a register.
        for (const TMove& move : moves) {
            const int held = _shape[move.stack].deep + move.off + 1;
            _shape[move.stack].need = std::max(_shape[move.stack].need, std::max(3, held) - move.count);
        }
    }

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
        TExit& before = AddExit(1, 0, false);
        for (int i = 0; i < 2; ++i) CheckStack(i, true, before.label);
        cmp(r14, ptr[r15 + offsetof(TNativeState, roundLimit)]);
        ja(before.label, T_NEAR);

        // Cells kept between rounds.
        for (int i = 0; i < 2; ++i) {
            if (!_shape[i].cached) continue;
            for (int d = _shape[i].deep - 1; d >= 0; --d) {
                const int r = Alloc();
                movzx(Reg32(r), word[Top(i) + (-1 - d) * 2]);
                _st.s[i].list.push_back({TEntry::Reg, r, 0});
                _canon[i].push_back(r);  // deepest first
            }
        }
        const TState head = _st;
        const uint32_t headBusy = _busy;

        Label body;
        L(body);
        for (int64_t j = 0; j < _n;) j += Op(j);

        // The closing bracket: "]" goes round again while the top is not 0,
        // ")" while it is.
        const int64_t n = _n;
        {
            const bool until = _m.Dispatch(false, _body[n]) == TOp::UntilClose;
            TExit& done = AddExit(n + 2, n + 1, false);
            const TEntry& top = Entry(0, 0);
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
            if (_shape[i].cached) continue;
            Flush(_st.s[i], i);
            if (_st.s[i].off != 0) add(Top(i), _st.s[i].off * 2);
        }
        MoveToCanon();
        _st = head;
        _busy = headBusy;
        add(r14, n + 2);
        TExit& next = AddExit(1, 0, false);
        for (int i = 0; i < 2; ++i) CheckStack(i, false, next.label);
        cmp(r14, ptr[r15 + offsetof(TNativeState, roundLimit)]);
        jbe(body, T_NEAR);
        jmp(next.label, T_NEAR);

        for (const auto& emit : _outOfLine) emit();

        // The exits, each writing back the model it was taken with.
        Label epilogue;
        for (const std::unique_ptr<TExit>& exit : _exits) {
            TExit& e = *exit;
            L(e.label);
            for (int i = 0; i < 2; ++i) {
                Flush(e.state.s[i], i);
                if (e.state.s[i].off != 0) lea(Top(i), ptr[Top(i) + e.state.s[i].off * 2]);
                mov(ptr[r15 + Field(offsetof(TNativeState, top), i)], Top(i));
                mov(ptr[r15 + Field(offsetof(TNativeState, bottom), i)], Bottom(i));
            }
            lea(rax, ptr[r14 + static_cast<int32_t>(e.steps)]);
            mov(ptr[r15 + offsetof(TNativeState, steps)], rax);
            mov(qword[r15 + offsetof(TNativeState, exit)], static_cast<int32_t>(e.exit));
            mov(dword[r15 + offsetof(TNativeState, switched)], e.state.cur);
            mov(dword[r15 + offsetof(TNativeState, outputFailed)], e.outputFailed ? 1 : 0);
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

    TExit& AddExit(int64_t exit, int64_t steps, bool outputFailed) {
        _exits.push_back(std::make_unique<TExit>());
        TExit& e = *_exits.back();
        e.state = _st;
        e.exit = exit;
        e.steps = steps;
        e.outputFailed = outputFailed;
        return e;
    }

    // A stack's cells, room and bottom room for a round; `first` checks all,
    // later rounds only what a round can use up.
    void CheckStack(int i, bool first, const Label& fail) {
        const TShape& shape = _shape[i];
        const int count = shape.endOff - shape.endBottom;
        if (shape.need > 0 && (first || count < 0)) {
            mov(rax, Top(i));
            sub(rax, Bottom(i));
            cmp(rax, shape.need * 2);
            jl(fail, T_NEAR);
        }
        if (shape.rise > 0 && (first || shape.endOff > 0)) {
            lea(rax, ptr[Top(i) + shape.rise * 2]);
            cmp(rax, ptr[r15 + Field(offsetof(TNativeState, limit), i)]);
            ja(fail, T_NEAR);
        }
        if (shape.fall < 0 && (first || shape.endBottom < 0)) {
            lea(rax, ptr[Bottom(i) + shape.fall * 2]);
            cmp(rax, ptr[r15 + Field(offsetof(TNativeState, store), i)]);
            jb(fail, T_NEAR);
        }
    }

    // A free cell register, or -1.
    int TryAlloc() {
        for (int r : kPool) {
            if ((_busy & (1u << r)) == 0) {
                _busy |= 1u << r;
                return r;
            }
        }
        return -1;
    }
    int Alloc() {
        const int r = TryAlloc();
        if (r < 0) throw TCannot{};
        return r;
    }
    void Free(const TEntry& e) {
        if (e.kind == TEntry::Reg) _busy &= ~(1u << e.reg);
    }

    // The memory of the cell `depth` below the top of stack i.
    Xbyak::Address Cell16(int i, int depth) {
        return word[Top(i) + (_st.s[i].off - 1 - depth) * 2];
    }
    void Reach(int i, int depth) {
        std::vector<TEntry>& list = _st.s[i].list;
        while (static_cast<int>(list.size()) <= depth) list.insert(list.begin(), TEntry{});
    }
    TEntry& Entry(int i, int depth) {
        Reach(i, depth);
        std::vector<TEntry>& list = _st.s[i].list;
        return list[list.size() - 1 - static_cast<size_t>(depth)];
    }
    // Zero-extends a cell into the 32-bit register r; `wide` for a use that
    // reads only the low 16 bits, where a plain move is cheaper.
    void LoadInto(int r, int i, int depth, bool wide = false) {
        const TEntry e = Entry(i, depth);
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
        TEntry& e = Entry(i, depth);
        if (e.kind != TEntry::Reg) {
            const int r = Alloc();
            LoadInto(r, i, depth);
            TEntry& again = Entry(i, depth);
            again = TEntry{TEntry::Reg, r, 0};
            return r;
        }
        return e.reg;
    }
    void Push(int i, TEntry e) {
        _st.s[i].list.push_back(e);
        ++_st.s[i].off;
    }
    TEntry TakeTop(int i) {
        Reach(i, 0);
        const TEntry e = _st.s[i].list.back();
        _st.s[i].list.pop_back();
        --_st.s[i].off;
        return e;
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
            if (!_shape[i].cached) continue;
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
        const int w = number ? TryAlloc() : -1;
        if (number && w >= 0) {
            PutNumber(w, slow);
            Free({TEntry::Reg, w, 0});
        } else if (!number) {
            PutCharacter(slow);
        } else {
            jmp(slow, T_NEAR);
        }
        L(done);

        std::vector<int> saved;
        for (int r : kPool) {
            if (_busy & (1u << r)) saved.push_back(r);
        }
        TExit& failed = AddExit(j + 1, j + 1, true);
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

    // Reads or changes the top cell and nothing else of the stacks.
    static bool OnTheTop(TOp op) {
        switch (op) {
            case TOp::Increment:
            case TOp::Decrement:
            case TOp::Square:
            case TOp::Double:
            case TOp::Halve:
            case TOp::Rotate:
            case TOp::SquareComplement:
            case TOp::WriteNumber:
            case TOp::WriteCharacter: return true;
            default: return false;
        }
    }
    static bool Skippable(TOp op) { return op == TOp::Nop || OnTheTop(op); }

    // "?" or "!" at j and what it may skip; returns the positions taken.
    // The skipped instruction leaves the model as running it does (the top
    // is a register first), so the two ways meet again; a skip is no step,
    // which the skipping way takes off the round's count.
    int64_t Skip(int64_t j, bool ifZero) {
        const int cur = _st.cur;
        const bool last = j + 1 == _n;
        const TOp next = last ? TOp::WhileClose : _m.Dispatch(false, _body[j + 1]);
        const bool changesTop = next != TOp::Nop && next != TOp::WriteNumber &&
                                next != TOp::WriteCharacter;
        if (!last && changesTop) InReg(cur, 0);
        Label skip, join;
        const TEntry& top = Entry(cur, 0);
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
            TExit& out = AddExit(_n + 2, _n, false);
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

    int64_t Op(int64_t j) {
        const TOp op = _m.Dispatch(false, _body[j]);
        const int cur = _st.cur;
        switch (op) {
            case TOp::SkipIfZero:
            case TOp::SkipIfNonZero: return Skip(j, op == TOp::SkipIfZero);
            case TOp::Nop: break;
            case TOp::PushZero: Push(cur, {TEntry::Const, -1, 0}); break;
            case TOp::Drop: Free(TakeTop(cur)); break;
            case TOp::DropSecond: {
                if (Entry(cur, 0).kind == TEntry::Mem) InReg(cur, 0);
                const TEntry top = TakeTop(cur);
                Free(TakeTop(cur));
                Push(cur, top);
                break;
            }
            case TOp::Swap: {
                for (int d = 0; d < 2; ++d) {
                    if (Entry(cur, d).kind == TEntry::Mem) InReg(cur, d);
                }
                std::swap(Entry(cur, 0), Entry(cur, 1));
                break;
            }
            case TOp::Increment:
            case TOp::Decrement:
            case TOp::Double:
            case TOp::Halve:
            case TOp::Rotate:
            case TOp::Square:
            case TOp::SquareComplement: Unary(op, cur); break;
            case TOp::TopToBottom: {
                if (Entry(cur, 0).kind == TEntry::Mem) InReg(cur, 0);
                const TEntry top = TakeTop(cur);
                if (top.kind == TEntry::Reg) {
                    mov(word[Bottom(cur) - 2], Reg16(top.reg));
                } else {
                    mov(word[Bottom(cur) - 2], top.k);
                }
                sub(Bottom(cur), 2);
                Free(top);
                break;
            }
            case TOp::BottomToTop: {
                const int r = Alloc();
                movzx(Reg32(r), word[Bottom(cur)]);
                add(Bottom(cur), 2);
                Push(cur, {TEntry::Reg, r, 0});
                break;
            }
            case TOp::Add:
            case TOp::Subtract:
            case TOp::Multiply:
            case TOp::Greater:
            case TOp::Equal: Binary(op, cur); break;
            case TOp::Divide:
            case TOp::Remainder: {
                LoadInto(kRcx, cur, 1);
                TExit& zero = AddExit(j + 1, j, false);
                test(ecx, ecx);
                jz(zero.label, T_NEAR);
                LoadInto(kRax, cur, 0);
                xor_(edx, edx);
                div(ecx);
                const int r = Alloc();
                mov(Reg32(r), op == TOp::Divide ? eax : edx);
                Push(cur, {TEntry::Reg, r, 0});
                break;
            }
            case TOp::CountCells: {
                const int r = Alloc();
                mov(Reg64(r), Top(cur));
                sub(Reg64(r), Bottom(cur));
                shr(Reg64(r), 1);
                if (_st.s[cur].off != 0) add(Reg32(r), _st.s[cur].off);
                Push(cur, {TEntry::Reg, r, 0});
                break;
            }
            case TOp::WriteNumber:
            case TOp::WriteCharacter: Write(j, op == TOp::WriteNumber); break;
            case TOp::SwitchStack: _st.cur ^= 1; break;
            case TOp::CopyToOther: {
                const TEntry top = Entry(cur, 0);
                if (top.kind == TEntry::Const) {
                    Push(cur ^ 1, top);
                } else {
                    const int r = Alloc();
                    LoadInto(r, cur, 0, true);
                    Push(cur ^ 1, {TEntry::Reg, r, 0});
                }
                break;
            }
            default: throw TCannot{};
        }
        return 1;
    }

    void Unary(TOp op, int cur) {
        TEntry& top = Entry(cur, 0);
        if (top.kind == TEntry::Const) {
            int32_t v = top.k;
            switch (op) {
                case TOp::Increment: v = v + 1; break;
                case TOp::Decrement: v = v - 1; break;
                case TOp::Double: v = v * 2; break;
                case TOp::Halve: v = v / 2; break;
                case TOp::Rotate: v = Rotl16(static_cast<Cell>(v)); break;
                case TOp::Square: v = SquareOf(v); break;
                default: v = SquareOf(~v); break;
            }
            top.k = static_cast<uint16_t>(v);
            return;
        }
        const int r = InReg(cur, 0);
        const Reg16 r16(r);
        switch (op) {
            case TOp::Increment: inc(r16); break;
            case TOp::Decrement: dec(r16); break;
            case TOp::Double: shl(r16, 1); break;
            case TOp::Halve: shr(r16, 1); break;
            case TOp::Rotate: rol(r16, 1); break;
            case TOp::Square:
            case TOp::SquareComplement:
                // Squares past INT32_MAX come out as 0 (see SquareOf); the
                // complement's square is that of the value plus one.
                movzx(ecx, r16);
                if (op == TOp::SquareComplement) inc(ecx);
                mov(eax, ecx);
                imul(eax, eax);
                xor_(edx, edx);
                cmp(ecx, 46340);
                cmova(eax, edx);
                mov(Reg32(r), eax);
                break;
            default: throw TCannot{};
        }
    }

    void Binary(TOp op, int cur) {
        const TEntry top = Entry(cur, 0);
        const TEntry second = Entry(cur, 1);
        if (top.kind == TEntry::Const && second.kind == TEntry::Const) {
            const uint32_t a = top.k, b = second.k;
            uint32_t v = 0;
            switch (op) {
                case TOp::Add: v = a + b; break;
                case TOp::Subtract: v = a - b; break;
                case TOp::Multiply: v = a * b; break;
                case TOp::Greater: v = a > b; break;
                default: v = a == b; break;
            }
            Push(cur, {TEntry::Const, -1, static_cast<uint16_t>(v)});
            return;
        }
        if (op == TOp::Greater || op == TOp::Equal) {
            LoadInto(kRax, cur, 0);
            LoadInto(kRcx, cur, 1);
            cmp(ax, cx);
            if (op == TOp::Greater) {
                seta(al);
            } else {
                sete(al);
            }
            const int r = Alloc();
            movzx(Reg32(r), al);
            Push(cur, {TEntry::Reg, r, 0});
            return;
        }
        const int r = Alloc();
        LoadInto(r, cur, 0, true);
        const Reg32 r32(r);
        if (second.kind == TEntry::Const) {
            switch (op) {
                case TOp::Add: add(r32, second.k); break;
                case TOp::Subtract: sub(r32, second.k); break;
                default: imul(r32, r32, second.k); break;
            }
        } else {
            const Reg32 b32 = second.kind == TEntry::Reg ? Reg32(second.reg) : ecx;
            if (second.kind == TEntry::Mem) LoadInto(kRcx, cur, 1);
            switch (op) {
                case TOp::Add: add(r32, b32); break;
                case TOp::Subtract: sub(r32, b32); break;
                default: imul(r32, b32); break;
            }
        }
        Push(cur, {TEntry::Reg, r, 0});
    }

    const uint8_t* _body;
    const int64_t _n;
    const TMachine& _m;
    const bool _plainLineFeeds;
    TShape _shape[2];
    TState _st;
    std::vector<int> _canon[2];  // registers of the cached cells, deepest first
    uint32_t _busy = 0;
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
    if (n < 0 || n > kMaxBody) return nullptr;
    const uint8_t* body = form->Root()->Bytes() + open + 1;

    // Assembled apart (the code is position-independent), then copied into
    // place: only the pages it lands on turn writable, and only while it is
    // copied, which keeps a compile to a few microseconds.
    if (_staging == nullptr) _staging.reset(new (std::nothrow) uint8_t[kStagingSize]);
    if (_staging == nullptr) return nullptr;
    size_t size = 0;
    bool made = false;
    // With the top cells in registers first; if they do not fit, in memory.
    for (int cache = 1; cache >= 0 && !made; --cache) {
        try {
            TLoopCompiler compiler(_staging.get(), kStagingSize, body, n, machine,
                                   console.PlainLineFeeds());
            compiler.Analyse(cache != 0);
            compiler.Emit();
            size = compiler.getSize();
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
    const uint32_t round = static_cast<uint32_t>(n + 2);
    auto [it, inserted] = _loops.insert_or_assign(
        TKey{form, open}, TNativeLoop{reinterpret_cast<TNativeCode>(at), round});
    return &it->second;
}

}  // namespace duostack
