// Output and input in machine code (native_x64_lowering.h): what the
// console would only append goes straight into its buffer, the rest through
// calls into the console.
#include <cstddef>

#include "console/console.h"
#include "engine/native_x64_lowering.h"

namespace duostack::x64 {

namespace {

// Services machine code calls; each answers whether the console failed.
uint32_t WriteNumber(TConsole* console, uint32_t value) {
    console->WriteDecimal(value);
    return console->WriteFailed();
}

uint32_t WriteCharacter(TConsole* console, uint32_t value) {
    console->WriteChar(static_cast<uint16_t>(value));
    return console->WriteFailed();
}

// 0, or which of the two the console refused: 1 the number, 2 the character.
uint32_t WriteNumberThenCharacter(TConsole* console, uint32_t both) {
    console->WriteDecimal(both & 0xffff);
    if (console->WriteFailed()) return 1;
    console->WriteChar(static_cast<uint16_t>(both >> 16));
    return console->WriteFailed() ? 2 : 0;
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

}  // namespace

// console would do no more than put the bytes there, else through the
// console. The value is in eax on the way to the call.
void TIoLowering::LowerWrite(const TItem& item, bool number) {
    const int cur = _model.cur;
    LoadInto(kRax, cur, 0);
    Label slow, done;
    const int w = number ? _regs.TryTake() : -1;
    if (number && w >= 0) {
        PutNumber(w, slow);
        _regs.Free({TModelCell::Reg, w, 0});
    } else if (!number) {
        PutCharacter(slow);
    } else {
        jmp(slow, T_NEAR);
    }
    L(done);
    const std::vector<int> saved = CellRegistersInUse();
    TExit& failed = AddExit(TExitKind::Stopped, item.context, item.pos, _steps + 1, _model);
    failed.stop = TStop::OutputFailed;
    _outOfLine.push_back([this, slow, done, saved, number, &failed]() mutable {
        L(slow);
        SaveRegisters(saved);
        mov(kArgument[1].cvt32(), eax);
        mov(kArgument[0], ptr[r15 + offsetof(TNativeState, console)]);
        mov(rax, reinterpret_cast<uint64_t>(number ? &WriteNumber : &WriteCharacter));
        CallOut(*this, rax);
        RestoreRegisters(saved);
        test(eax, eax);
        jnz(failed.label, T_NEAR);
        jmp(done, T_NEAR);
    });
}

// One character of code eax, if it is a single byte the console would
// just append.
void TIoLowering::PutCharacter(const Label& slow) {
    JumpUnlessPlainByte(eax, slow);
    mov(rcx, ptr[r15 + offsetof(TNativeState, outUsed)]);
    mov(rdx, ptr[rcx]);
    cmp(rdx, TConsole::kOutputSize);
    jae(slow, T_NEAR);
    add(qword[rcx], 1);
    add(rdx, ptr[r15 + offsetof(TNativeState, outData)]);
    mov(byte[rdx], al);
}

// The decimal digits of the cell in eax (below 65536: at most five),
// when eight bytes fit. The first digit is a division by 10000; the other
// four are two pairs, the tens and ones of each pair split in one register
// (for n < 100, n * 103 >> 10 is n / 10). The five bytes, first digit
// lowest, are then shifted past the leading zeros.
void TIoLowering::PutNumber(int w, const Label& slow) {
    PutDigits(w, slow);
    shr(ecx, 3);  // the leading zeros: 5 less the digits
    sub(rcx, 5);
    sub(qword[rdx], rcx);
}

// The single bytes the console would just append: below 128, and a line
// feed only where it is not expanded.
void TIoLowering::JumpUnlessPlainByte(const Reg32& c, const Label& slow) {
    cmp(c, 0x7f);
    ja(slow, T_NEAR);
    if (!_plainLineFeeds) {
        cmp(c, 10);
        je(slow, T_NEAR);
    }
}

// The digits of eax stored at the buffer's end when eight bytes fit, else
// to `slow`; then w holds where they went, rdx the count's address and ecx
// 8 times the digits' number. The count is the caller's to move.
void TIoLowering::PutDigits(int w, const Label& slow) {
    const Reg64 w64(w);
    mov(rdx, ptr[r15 + offsetof(TNativeState, outUsed)]);
    cmp(qword[rdx], TConsole::kOutputSize - 8);
    ja(slow, T_NEAR);
    Digits(w);
    mov(rdx, ptr[r15 + offsetof(TNativeState, outUsed)]);
    mov(w64, ptr[rdx]);
    add(w64, ptr[r15 + offsetof(TNativeState, outData)]);
    mov(qword[w64], rax);
}

// The digits of eax into rax, first lowest, shifted past the leading zeros,
// and 8 times their number in ecx; w is clobbered.
void TIoLowering::Digits(int w) {
    const Reg32 w32(w);
    imul(rcx, rax, 429497);  // v / 10000, exact for v < 65536
    shr(rcx, 32);
    imul(edx, ecx, 10000);
    sub(eax, edx);           // the last four digits' value
    imul(edx, eax, 5243);    // and its hundreds, exact below 43699
    shr(edx, 19);
    imul(w32, edx, 100 * 65536 - 1);
    shl(eax, 16);
    sub(eax, w32);           // two pairs: the high one in the low half
    imul(edx, eax, 103);
    shr(edx, 10);
    and_(edx, 0x000f000f);   // the tens of each
    imul(edx, edx, 10 * 256 - 1);
    shl(eax, 8);
    sub(eax, edx);           // a pair 10a + b is now the bytes a, b
    shl(rax, 8);
    or_(rax, rcx);
    mov(rcx, rax);
    bts(rcx, 32);            // the last digit always stays
    bsf(rcx, rcx);
    and_(ecx, 0x38);
    mov(rdx, 0x3030303030);
    add(rax, rdx);
    shr(rax, cl);
}

// A number and then, from the other stack, a character that is one byte:
// one room check for both, the buffer's count loaded and stored once.
// Anything else, the two through the console in one call.
bool TIoLowering::LowerNumberThenCharacter(const TItem& number, const TItem& mode,
                                           const TItem& character) {
    auto is = [](const TItem& item, TOp op) {
        return item.kind == TItemKind::Command && item.op == op && item.exact != 0;
    };
    if (!is(number, TOp::WriteNumber) || !is(mode, TOp::SwitchStack) ||
        !is(character, TOp::WriteCharacter)) {
        return false;
    }
    const int w = _regs.TryTake();
    if (w < 0) return false;
    const int c = _regs.TryTake();
    if (c < 0) {
        _regs.Free({TModelCell::Reg, w, 0});
        return false;
    }
    const int cur = _model.cur;
    const Reg64 w64(w);
    const Reg32 c32(c);
    LoadInto(kRax, cur, 0);
    LoadInto(c, cur ^ 1, 0);
    Label slow, done;
    JumpUnlessPlainByte(c32, slow);
    PutDigits(w, slow);
    shr(ecx, 3);
    sub(rcx, 6);
    sub(w64, rcx);  // one past the character
    mov(byte[w64 - 1], Reg64(c).cvt8());
    sub(w64, ptr[r15 + offsetof(TNativeState, outData)]);
    mov(qword[rdx], w64);
    L(done);
    _regs.Free({TModelCell::Reg, w, 0});
    _regs.Free({TModelCell::Reg, c, 0});
    const std::vector<int> saved = CellRegistersInUse();
    TExit& numberFailed = AddExit(TExitKind::Stopped, number.context, number.pos, _steps + 1, _model);
    numberFailed.stop = TStop::OutputFailed;
    TStacksModel after = _model;
    after.cur ^= 1;
    TExit& characterFailed =
        AddExit(TExitKind::Stopped, character.context, character.pos, _steps + 3, after);
    characterFailed.stop = TStop::OutputFailed;
    _outOfLine.push_back([this, slow, done, saved, c32, &numberFailed, &characterFailed]() mutable {
        L(slow);
        mov(ecx, c32);
        shl(ecx, 16);
        or_(eax, ecx);
        SaveRegisters(saved);
        mov(kArgument[1].cvt32(), eax);
        mov(kArgument[0], ptr[r15 + offsetof(TNativeState, console)]);
        mov(rax, reinterpret_cast<uint64_t>(&WriteNumberThenCharacter));
        CallOut(*this, rax);
        RestoreRegisters(saved);
        test(eax, eax);
        jz(done, T_NEAR);
        cmp(eax, 1);
        je(numberFailed.label, T_NEAR);
        jmp(characterFailed.label, T_NEAR);
    });
    _steps += 3;
    _model.cur ^= 1;
    return true;
}

// Literal text: copied into the output buffer where the console would
// only put the bytes there, else through the console. A refused write
// stops at the closing quote, as the interpreter does.
void TIoLowering::QuoteItem(const TItem& item) {
    const TCodeView& text = item.text;
    ++_steps;
    TExit& failed =
        AddExit(TExitKind::Stopped, item.context, item.pos + text.length + 1, _steps, _model);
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
    const std::vector<int> saved = CellRegistersInUse();
    _outOfLine.push_back([this, slow, done, saved, bytes, size, &failed]() mutable {
        L(slow);
        SaveRegisters(saved);
        mov(kArgument[0], ptr[r15 + offsetof(TNativeState, console)]);
        mov(kArgument[1], reinterpret_cast<uint64_t>(bytes));
        mov(kArgument[2], size);
        mov(rax, reinterpret_cast<uint64_t>(&WriteText));
        CallOut(*this, rax);
        RestoreRegisters(saved);
        test(eax, eax);
        jnz(failed.label, T_NEAR);
        jmp(done, T_NEAR);
    });
}

void TIoLowering::ReadItem(const TItem& item) {
    TExit& waits = AddExit(TExitKind::Unhandled, item.context, item.pos);
    const std::vector<int> saved = CellRegistersInUse();
    SaveRegisters(saved);
    mov(kArgument[0], r15);
    mov(kArgument[1].cvt32(), item.op == TOp::ReadNumber ? 1 : 0);
    mov(rax, reinterpret_cast<uint64_t>(&ReadLine));
    CallOut(*this, rax);
    RestoreRegisters(saved);
    test(rax, rax);
    Label got;
    jns(got, T_NEAR);
    cmp(rax, kReadWaits);
    je(waits.label, T_NEAR);
    // The read ran and stops the run: which stop is -2 - the answer.
    TExit& stops = AddExit(TExitKind::Stopped, item.context, item.pos, _steps + 1, _model);
    stops.stopSet = true;
    neg(rax);
    sub(rax, 2);
    mov(byte[r15 + offsetof(TNativeState, stop)], al);
    jmp(stops.label, T_NEAR);
    L(got);
    const int r = _regs.Take();
    mov(Reg32(r), eax);
    // Counted after the push, whose stop for want of room counts it.
    PushCell(_model.cur, {TModelCell::Reg, r, 0});
    ++_steps;
}

}  // namespace duostack::x64
