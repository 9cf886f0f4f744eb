// What the platform layer does the same way on every system.
#include "host/platform.h"

#include <cstdlib>
#include <new>

namespace duostack {

void WriteError(const std::string& text) {
    TFdSink sink(2);
    sink.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

namespace {

void* gHeldBack = nullptr;

// The new handler: the failed allocation still fails, but its exception is
// made from the memory given up.
void GiveBackAndThrow() {
    std::free(gHeldBack);
    gHeldBack = nullptr;
    throw std::bad_alloc();
}

}  // namespace

bool HoldBackMemory() {
    if (gHeldBack == nullptr) gHeldBack = std::malloc(16 * 1024);
    std::set_new_handler(GiveBackAndThrow);
    return gHeldBack != nullptr;
}

void WriteOutOfMemory() {
    static const char kLine[] = "duostack: ERROR: out of memory\n";
    TFdSink sink(2);
    sink.Write(reinterpret_cast<const uint8_t*>(kLine), sizeof kLine - 1);
}

}  // namespace duostack
