// Builds without a backend (not x86-64, WebAssembly, or no xbyak): the
// interpreter runs alone.
#include "engine/backend.h"

namespace duostack {

std::unique_ptr<TBackend> MakeBuildBackend(size_t) { return nullptr; }

const char* BuildBackendStatus() { return DUOSTACK_NATIVE_STATUS; }

}  // namespace duostack
