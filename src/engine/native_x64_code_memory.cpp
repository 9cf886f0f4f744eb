// The native tier's code memory (native.h): chunks mapped twice, written
// through one mapping and run through the other, under the code cap; and
// Compile, which plans a region, lowers it and places its code.
#include <cstddef>
#include <cstring>

#include "engine/compiled.h"
#include "engine/native.h"
#include "engine/native_code_pages.h"
#include "engine/native_region.h"
#include "engine/native_x64_lowering.h"

namespace duostack {

namespace {

using x64::TCannot;
using x64::TRegionLowering;

constexpr size_t kChunkSize = 1 << 20;
constexpr size_t kStagingSize = kChunkSize;  // the most code one region may take

}  // namespace

std::unique_ptr<TNativeTier> TNativeTier::Create() {
    return std::unique_ptr<TNativeTier>(new TNativeTier());
}

const char* TNativeTier::Status() { return DUOSTACK_NATIVE_STATUS; }

TNativeTier::~TNativeTier() { DropAll(); }

void TNativeTier::DropAll() {
    for (const TChunk& chunk : _chunks) UnmapCode(chunk.run, chunk.write, chunk.size);
    _chunks.clear();
    _loops.clear();
    _chunkUsed = 0;
    _used = 0;
}

TNativeLoop* TNativeTier::Find(const TCompiledForm* form, int64_t open) {
    const auto it = _loops.find(TFormPosition{form, open});
    return it == _loops.end() ? nullptr : &it->second;
}

void TNativeTier::Drop(const TCompiledForm* form, int64_t open) {
    _loops.erase(TFormPosition{form, open});
}

uint8_t* TNativeTier::Place(size_t size, uint8_t*& write) {
    if (_chunks.empty() || kChunkSize - _chunkUsed < size) {
        if (_used + kChunkSize > kCodeCap) DropAll();
        // Written through one mapping, run through the other.
        TChunk chunk{nullptr, nullptr, kChunkSize};
        if (!MapCode(kChunkSize, chunk.run, chunk.write)) return nullptr;
        _chunks.push_back(chunk);
        _chunkUsed = 0;
        _used += kChunkSize;
    }
    const TChunk& chunk = _chunks.back();
    uint8_t* at = chunk.run + _chunkUsed;
    write = chunk.write + _chunkUsed;
    _chunkUsed += (size + 15) & ~size_t{15};
    return at;
}

TNativeLoop* TNativeTier::Compile(const TCompiledForm* form, const TMachine& machine,
                                  const TConsole& console, const TCodeView& code, TMacroId macro,
                                  int64_t open, int64_t close, TByCounts byCounts) {
    // Assembled apart (the code is position-independent), then copied into
    // place.
    if (_staging == nullptr) _staging.reset(new (std::nothrow) uint8_t[kStagingSize]);
    if (_staging == nullptr) return nullptr;
    size_t size = 0;
    std::shared_ptr<const TRegion> made;
    // With the top cells of loops in registers first; if they do not fit,
    // in memory.
    // By the counts (if asked) and then without, where their code cannot
    // be made.
    bool counts = byCounts == TByCounts::Yes;
    for (int attempt = 0; attempt < 4 && made == nullptr; ++attempt) {
        const int cache = attempt % 2 == 0 ? 1 : 0;
        if (attempt == 2) {
            if (!counts) break;
            counts = false;
        }
        std::optional<TRegion> region =
            PlanRegion(machine, code, macro, open, close, cache != 0, counts);
        if (!region) return nullptr;
        if (counts && !UsesCounts(*region)) counts = false;
        if (attempt >= 2) region->countsFailed = true;
        try {
            TRegionLowering lowering(_staging.get(), kStagingSize, *region,
                                     console.PlainLineFeeds());
            lowering.Emit();
            size = lowering.getSize();
            made = std::make_shared<const TRegion>(std::move(*region));
        } catch (const TCannot&) {
        } catch (const Xbyak::Error&) {
            return nullptr;  // more code than one region may take
        }
    }
    if (made == nullptr) return nullptr;
    uint8_t* write = nullptr;
    uint8_t* at = Place(size, write);
    if (at == nullptr) return nullptr;
    const TChunk& chunk = _chunks.back();
    if (chunk.write == chunk.run) {
        // A system that refuses executable pages gets no machine code.
        if (!CopyIntoSingleMapping(at, _staging.get(), size)) {
            _loops.clear();
            return nullptr;
        }
    } else {
        std::memcpy(write, _staging.get(), size);
    }
    ++_compiles;
    // The region is planned under the table a round leaves; the first round
    // may be the one that makes it, so the table now may differ (in what the
    // region defines before it reads): then the entry checks it.
    const uint64_t validFor = StillValid(*made, machine) ? machine.MacroVersion() : kNotValidated;
    TNativeLoop loop{reinterpret_cast<TNativeCode>(at), made, validFor, 0};
    // Keyed, as Find and Drop look it up, by the absolute position in the
    // buffer: `open` is in `code`, which may be a macro body.
    auto [it, inserted] =
        _loops.insert_or_assign(TFormPosition{form, code.offset + open}, std::move(loop));
    return &it->second;
}

}  // namespace duostack
