// Code memory on Linux: two mappings of one memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "engine/native_code_pages.h"

namespace duostack {

// Both out-pointers stay null until both views exist, so `run` doubles as the success flag; a
// failed memory file, resize or view falls through to the single mapping.
bool MapCode(size_t size, uint8_t*& run, uint8_t*& write) {
    run = write = nullptr;
    const int fd = memfd_create("duostack-code", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0) {
        void* runView = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        void* writeView = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (runView != MAP_FAILED && writeView != MAP_FAILED) {
            run = static_cast<uint8_t*>(runView);
            write = static_cast<uint8_t*>(writeView);
        } else {
            if (runView != MAP_FAILED) munmap(runView, size);
            if (writeView != MAP_FAILED) munmap(writeView, size);
        }
    }
    // The views keep the file's memory alive, so the descriptor can go whether or not they were
    // made.
    if (fd >= 0) close(fd);
    if (run != nullptr) return true;
    void* base = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return false;
    run = write = static_cast<uint8_t*>(base);
    return true;
}

// Equal pointers mean one mapping, which must be unmapped once only.
void UnmapCode(uint8_t* run, uint8_t* write, size_t size) {
    munmap(run, size);
    if (write != run) munmap(write, size);
}

bool CopyIntoSingleMapping(uint8_t* at, const uint8_t* bytes, size_t size) {
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // mprotect takes whole pages, so the range is widened outwards: with 4096-byte pages, 0x20
    // bytes at 0x1ff0 give `from` 0x1000 and `to` 0x3000, two pages.
    const uintptr_t from = reinterpret_cast<uintptr_t>(at) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + size + page - 1) & ~(page - 1);
    void* pages = reinterpret_cast<void*>(from);
    // Until the second mprotect, nothing on these pages can execute, neighbouring code included.
    if (mprotect(pages, to - from, PROT_READ | PROT_WRITE) != 0) return false;
    std::memcpy(at, bytes, size);
    return mprotect(pages, to - from, PROT_READ | PROT_EXEC) == 0;
}

}  // namespace duostack
