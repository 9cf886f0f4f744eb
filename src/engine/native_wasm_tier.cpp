// The native tier in the page (native.h): regions lowered to WebAssembly
// (native_wasm.h), each installed as one entry of the engine's function
// table, under a cap on entries and module bytes; Compile plans a region,
// lowers it and installs it.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "console/console.h"
#include "engine/compiled.h"
#include "engine/native.h"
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

// Regions installed at most; then every one is dropped and hot loops
// compile again.
constexpr size_t kMaxRegions = 1024;

// Table entries emptied, to fill again: the table is the process's, and
// never shrinks.
std::vector<int32_t>& FreeEntries() {
    static std::vector<int32_t> entries;
    return entries;
}

int32_t EntryOf(const TNativeLoop& loop) {
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(loop.code));
}

void Release(const TNativeLoop& loop) {
    DropWasmRegion(EntryOf(loop));
    FreeEntries().push_back(EntryOf(loop));
}

}  // namespace

std::unique_ptr<TNativeTier> TNativeTier::Create() {
    return std::unique_ptr<TNativeTier>(new TNativeTier());
}

const char* TNativeTier::Status() { return DUOSTACK_NATIVE_STATUS; }

TNativeTier::~TNativeTier() { DropAll(); }

void TNativeTier::DropAll() {
    for (const auto& [key, loop] : _loops) Release(loop);
    _loops.clear();
    _used = 0;
}

TNativeLoop* TNativeTier::Find(const TCompiledForm* form, int64_t open) {
    const auto it = _loops.find(TFormPosition{form, open});
    return it == _loops.end() ? nullptr : &it->second;
}

void TNativeTier::Drop(const TCompiledForm* form, int64_t open) {
    const auto it = _loops.find(TFormPosition{form, open});
    if (it == _loops.end()) return;
    Release(it->second);
    _loops.erase(it);
}

TNativeLoop* TNativeTier::Compile(const TCompiledForm* form, const TMachine& machine,
                                  const TConsole& console, const TCodeView& code, TMacroId macro,
                                  int64_t open, int64_t close, TByCounts byCounts) {
    // With the top cells of loops kept in locals first; if the rounds do not
    // fit that, in memory. By the counts (if asked) and then without, where
    // their code cannot be made.
    std::vector<uint8_t> module;
    std::shared_ptr<const TRegion> made;
    bool counts = byCounts == TByCounts::Yes;
    for (int attempt = 0; attempt < 4 && made == nullptr; ++attempt) {
        const bool cache = attempt % 2 == 0;
        if (attempt == 2) {
            if (!counts) break;
            counts = false;
        }
        std::optional<TRegion> region = PlanRegion(machine, code, macro, open, close, cache, counts);
        if (!region) return nullptr;
        if (counts && !UsesCounts(*region)) counts = false;
        if (attempt >= 2) region->countsFailed = true;
        module = LowerWasmRegion(*region, console.PlainLineFeeds(), WasmNestingLimit());
        if (!module.empty()) made = std::make_shared<const TRegion>(std::move(*region));
    }
    if (made == nullptr) return nullptr;

    const TFormPosition key{form, code.offset + open};
    int32_t entry = 0;
    if (const auto it = _loops.find(key); it != _loops.end()) {
        // Planned again: the same entry takes the new code.
        entry = EntryOf(it->second);
        _loops.erase(it);
    } else {
        if (_loops.size() >= kMaxRegions || _used + module.size() > kCodeCap) DropAll();
        if (!FreeEntries().empty()) {
            entry = FreeEntries().back();
            FreeEntries().pop_back();
        }
    }
    const int32_t installed = InstallWasmRegion(module, entry);
    if (installed == 0) {
        if (entry != 0) FreeEntries().push_back(entry);
        return nullptr;
    }
    _used += module.size();
    ++_compiles;
    // The region is planned under the table a round leaves; the first round
    // may be the one that makes it, so the table now may differ: then the
    // entry checks it.
    const uint64_t validFor = StillValid(*made, machine) ? machine.MacroVersion() : kNotValidated;
    TNativeLoop loop{reinterpret_cast<TNativeCode>(static_cast<uintptr_t>(installed)), made,
                     validFor, 0};
    auto [it, inserted] = _loops.insert_or_assign(key, std::move(loop));
    return &it->second;
}

}  // namespace duostack
