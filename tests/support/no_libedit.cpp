// Preloaded into duostack by the terminal tests: a machine without libedit,
// where opening it fails and the prompts must read plain lines.
#include <dlfcn.h>

#include <cstring>

extern "C" void* dlopen(const char* file, int mode) {
    if (file != nullptr && std::strstr(file, "libedit") != nullptr) return nullptr;
    using TOpen = void* (*)(const char*, int);
    static const TOpen next = reinterpret_cast<TOpen>(::dlsym(RTLD_NEXT, "dlopen"));
    return next(file, mode);
}
