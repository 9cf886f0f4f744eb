// Builds without a native tier (not x86-64, WebAssembly, or no xbyak): the
// interpreter runs alone.
#include "engine/native.h"

namespace duostack {

std::unique_ptr<TNativeTier> TNativeTier::Create() { return nullptr; }

const char* TNativeTier::Status() { return DUOSTACK_NATIVE_STATUS; }

TNativeTier::~TNativeTier() = default;

void TNativeTier::DropAll() {
    _chunks.clear();
    _loops.clear();
    _chunkUsed = 0;
    _used = 0;
}

TNativeLoop* TNativeTier::Find(const TCompiledForm*, int64_t) { return nullptr; }

void TNativeTier::Drop(const TCompiledForm*, int64_t) {}

uint8_t* TNativeTier::Place(size_t, uint8_t*&) { return nullptr; }

TNativeLoop* TNativeTier::Compile(const TCompiledForm*, const TMachine&, const TConsole&,
                                  const TCodeView&, TMacroId, int64_t, int64_t, TByCounts) {
    return nullptr;
}

}  // namespace duostack
