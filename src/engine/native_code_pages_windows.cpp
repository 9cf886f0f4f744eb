// Code memory on Windows: two views of one pagefile-backed section.
#include <windows.h>

#include <cstring>

#include "engine/native_code_pages.h"

namespace duostack {

bool MapCode(size_t size, uint8_t*& run, uint8_t*& write) {
    run = write = nullptr;
    // The section's protection bounds what its views may ask for, so it allows both writing and
    // executing though neither view has both. The size goes in as high and low halves: 16 MiB is 0
    // and 0x1000000.
    const HANDLE section =
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE_READWRITE,
                             static_cast<DWORD>(static_cast<uint64_t>(size) >> 32),
                             static_cast<DWORD>(size), nullptr);
    if (section != nullptr) {
        void* runView = ::MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_EXECUTE, 0, 0, size);
        void* writeView = ::MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, size);
        // The views keep the section; its handle is no longer needed.
        ::CloseHandle(section);
        if (runView != nullptr && writeView != nullptr) {
            run = static_cast<uint8_t*>(runView);
            write = static_cast<uint8_t*>(writeView);
            return true;
        }
        // One view without the other is of no use: it is released before the single mapping is
        // tried.
        if (runView != nullptr) ::UnmapViewOfFile(runView);
        if (writeView != nullptr) ::UnmapViewOfFile(writeView);
    }
    void* base = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READ);
    if (base == nullptr) return false;
    run = write = static_cast<uint8_t*>(base);
    return true;
}

void UnmapCode(uint8_t* run, uint8_t* write, size_t) {
    // Equal pointers mean the memory came from VirtualAlloc, which MEM_RELEASE frees whole, from
    // its base and with size 0; views are unmapped by address, so the size goes unused.
    if (write == run) {
        ::VirtualFree(run, 0, MEM_RELEASE);
        return;
    }
    ::UnmapViewOfFile(run);
    ::UnmapViewOfFile(write);
}

bool CopyIntoSingleMapping(uint8_t* at, const uint8_t* bytes, size_t size) {
    DWORD was = 0;
    // VirtualProtect widens the range to whole pages itself and requires somewhere to store the
    // old protection.
    if (::VirtualProtect(at, size, PAGE_READWRITE, &was) == 0) return false;
    std::memcpy(at, bytes, size);
    if (::VirtualProtect(at, size, PAGE_EXECUTE_READ, &was) == 0) return false;
    // Without the flush the processor could run stale instructions; a failed flush fails the copy.
    return ::FlushInstructionCache(::GetCurrentProcess(), at, size) != 0;
}

}  // namespace duostack
