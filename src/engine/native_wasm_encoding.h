// WebAssembly's binary encoding, as much of it as the region backend
// (native_wasm.h) writes: opcodes, LEB128 numbers, structured blocks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace duostack::wasm {

enum : uint8_t {
    kUnreachable = 0x00,
    kBlock = 0x02,
    kLoop = 0x03,
    kIf = 0x04,
    kElse = 0x05,
    kEnd = 0x0b,
    kBr = 0x0c,
    kBrIf = 0x0d,
    kReturn = 0x0f,
    kCall = 0x10,
    kCallIndirect = 0x11,
    kDrop = 0x1a,
    kLocalGet = 0x20,
    kLocalSet = 0x21,
    kLocalTee = 0x22,
    kI32Load = 0x28,
    kI64Load = 0x29,
    kI32Load8U = 0x2d,
    kI32Load16U = 0x2f,
    kI32Store = 0x36,
    kI64Store = 0x37,
    kI32Store8 = 0x3a,
    kI32Store16 = 0x3b,
    kI32Const = 0x41,
    kI64Const = 0x42,
    kI32Eqz = 0x45,
    kI32Eq = 0x46,
    kI32Ne = 0x47,
    kI32LtS = 0x48,
    kI32LtU = 0x49,
    kI32GtU = 0x4b,
    kI32GeU = 0x4f,
    kI64GtU = 0x56,
    kI32Add = 0x6a,
    kI32Sub = 0x6b,
    kI32Mul = 0x6c,
    kI32DivU = 0x6e,
    kI32RemU = 0x70,
    kI32And = 0x71,
    kI32Or = 0x72,
    kI32Shl = 0x74,
    kI32ShrU = 0x76,
    kI64Add = 0x7c,
    kI64Sub = 0x7d,
    kI32WrapI64 = 0xa7,
    kI64ExtendI32U = 0xad,
    kSelect = 0x1b,
    kVoid = 0x40,
    kI32 = 0x7f,
    kI64 = 0x7e,
    kFuncRef = 0x70,
};

// Bytes of code with the numbers in LEB128, and the nesting of structured
// blocks, so that a branch names its target by where it was opened.
class TCode {
public:
    std::vector<uint8_t> bytes;

    void Op(uint8_t op) { bytes.push_back(op); }
    void U(uint64_t v) {
        do {
            uint8_t b = v & 0x7f;
            v >>= 7;
            if (v != 0) b |= 0x80;
            bytes.push_back(b);
        } while (v != 0);
    }
    void S(int64_t v) {
        for (;;) {
            const uint8_t b = v & 0x7f;
            v >>= 7;
            if ((v == 0 && (b & 0x40) == 0) || (v == -1 && (b & 0x40) != 0)) {
                bytes.push_back(b);
                return;
            }
            bytes.push_back(b | 0x80);
        }
    }
    void Bytes(std::initializer_list<uint8_t> more) { bytes.insert(bytes.end(), more); }
    void Append(const std::vector<uint8_t>& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    void Name(const char* name) {
        size_t n = 0;
        while (name[n] != 0) ++n;
        U(n);
        for (size_t k = 0; k < n; ++k) bytes.push_back(static_cast<uint8_t>(name[k]));
    }

    void Get(uint32_t local) { Op(kLocalGet), U(local); }
    void Set(uint32_t local) { Op(kLocalSet), U(local); }
    void Tee(uint32_t local) { Op(kLocalTee), U(local); }
    void I32(int64_t v) { Op(kI32Const), S(static_cast<int32_t>(v)); }
    void I64(int64_t v) { Op(kI64Const), S(v); }
    void Mem(uint8_t op, uint32_t align, uint64_t offset) { Op(op), U(align), U(offset); }

    // A block, loop or if without a value; answers its label for Br.
    int Open(uint8_t op) {
        Op(op), Op(kVoid);
        return ++_depth;
    }
    void Else() { Op(kElse); }
    void Close() {
        Op(kEnd);
        --_depth;
    }
    void Br(int label) { Op(kBr), U(static_cast<uint64_t>(_depth - label)); }
    void BrIf(int label) { Op(kBrIf), U(static_cast<uint64_t>(_depth - label)); }

private:
    int _depth = 0;
};

}  // namespace duostack::wasm
