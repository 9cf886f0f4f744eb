// The native tier's backend in the page (backend.h): regions lowered to
// WebAssembly (native_wasm.h), each installed as one entry of the engine's
// function table, under a cap on entries and module bytes.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/backend.h"
#include "engine/native_region.h"
#include "engine/native_wasm.h"

// Compiles and instantiates a region's module over the engine's memory and
// table and puts its function in the table at `index` (0: a new entry).
// Answers the entry, or 0 when the browser refuses (a policy against
// compiling, no memory).
// clang-format off
EM_JS(int32_t, duostack_install_wasm_region, (const uint8_t* bytes, size_t size, int32_t index), {
    try {
        const module = new WebAssembly.Module(HEAPU8.slice(bytes, bytes + size));
        const run = new WebAssembly.Instance(module, {e: {m: wasmMemory, t: wasmTable}}).exports.r;
        if (index === 0) {
            index = wasmTable.length;
            wasmTable.grow(1);
        }
        wasmTable.set(index, run);
        return index;
    } catch (e) {
        return 0;
    }
});
EM_JS(void, duostack_drop_wasm_region, (int32_t index), { wasmTable.set(index, null); });
// How deep a small JavaScript function recurses on this thread from here.
EM_JS(int32_t, duostack_stack_depth, (), {
    let depth = 0;
    const down = () => { depth++; down(); };
    try {
        down();
    } catch (e) {
    }
    return depth;
});
// clang-format on

namespace duostack {

int32_t InstallWasmRegion(const std::vector<uint8_t>& module, int32_t index) {
    return duostack_install_wasm_region(module.data(), module.size(), index);
}

void DropWasmRegion(int32_t index) { duostack_drop_wasm_region(index); }

int WasmNestingLimit() {
    static const int limit = std::max(64, duostack_stack_depth() / 4);
    return limit;
}

namespace {

// Regions installed at most; past it the tier drops every one and hot loops
// compile again.
constexpr size_t kMaxRegions = 1024;

// Table entries emptied, to fill again: the table is the process's, and
// never shrinks.
std::vector<int32_t>& FreeEntries() {
    static std::vector<int32_t> entries;
    return entries;
}

class TWasmBackend final : public TBackend {
public:
    explicit TWasmBackend(size_t cap) : _cap(cap) {}
    ~TWasmBackend() override { DropAll(); }
    TWasmBackend(const TWasmBackend&) = delete;
    TWasmBackend& operator=(const TWasmBackend&) = delete;

    const char* Status() const override { return DUOSTACK_NATIVE_STATUS; }
    // The top cells of a loop kept in locals from round to round: under
    // Node, counting ran in 27 ms so and 61 ms without.
    bool CachesCells() const override { return true; }

    TLowered Lower(const TRegion& region, bool plainLineFeeds) override {
        const std::vector<uint8_t> module =
            LowerWasmRegion(region, plainLineFeeds, WasmNestingLimit());
        if (module.empty()) return {TLowered::Cannot, nullptr};
        if (_entries.size() >= kMaxRegions || _used + module.size() > _cap) {
            return {TLowered::Full, nullptr};
        }
        int32_t entry = 0;
        if (!FreeEntries().empty()) {
            entry = FreeEntries().back();
            FreeEntries().pop_back();
        }
        const int32_t installed = InstallWasmRegion(module, entry);
        if (installed == 0) {
            if (entry != 0) FreeEntries().push_back(entry);
            return {TLowered::Fails, nullptr};
        }
        _entries.push_back(installed);
        _used += module.size();
        return {TLowered::Made, reinterpret_cast<TNativeCode>(static_cast<uintptr_t>(installed))};
    }

    void DropAll() override {
        for (const int32_t entry : _entries) {
            DropWasmRegion(entry);
            FreeEntries().push_back(entry);
        }
        _entries.clear();
        _used = 0;
    }

    size_t CodeBytes() const override { return _used; }

private:
    const size_t _cap;
    std::vector<int32_t> _entries;  // every region's, until DropAll
    size_t _used = 0;               // module bytes installed
};

}  // namespace

std::unique_ptr<TBackend> MakeBuildBackend(size_t codeCap) {
    return std::make_unique<TWasmBackend>(codeCap);
}

const char* BuildBackendStatus() { return DUOSTACK_NATIVE_STATUS; }

}  // namespace duostack
