// What the calling convention decides for machine code: where the state
// comes in, where a call into C++ puts its arguments, the room it must leave
// below them, and which of the cell registers the caller must keep itself.
// System V (Linux) and Win64 differ in all four.
//
// Neither saves xmm registers: the machine code uses none, and a callee that
// does keeps the ones the convention makes callee-saved (Win64's xmm6-15).
#pragma once

#include <xbyak/xbyak.h>

namespace duostack::x64 {

#ifdef _WIN32
// The entry's state arrives in rcx, calls take rcx, rdx, r8; a callee keeps
// rdi and rsi, but the entry must keep them for its own caller too, and every
// call leaves 32 bytes of shadow space above its return address.
inline const Xbyak::Reg64 kArgument[] = {Xbyak::util::rcx, Xbyak::util::rdx, Xbyak::util::r8};
inline constexpr int kShadowSpace = 32;
inline constexpr bool kEntrySavesRdiRsi = true;
#else
inline const Xbyak::Reg64 kArgument[] = {Xbyak::util::rdi, Xbyak::util::rsi, Xbyak::util::rdx};
inline constexpr int kShadowSpace = 0;
inline constexpr bool kEntrySavesRdiRsi = false;
#endif

// A call into C++ at `target`, the arguments already in kArgument and the
// stack aligned to 16 bytes.
inline void CallOut(Xbyak::CodeGenerator& code, const Xbyak::Reg64& target) {
    if (kShadowSpace != 0) code.sub(Xbyak::util::rsp, kShadowSpace);
    code.call(target);
    if (kShadowSpace != 0) code.add(Xbyak::util::rsp, kShadowSpace);
}

}  // namespace duostack::x64
