// The x86-64 backend (backend.h): a region lowered by TRegionLowering
// into a staging buffer, then copied into code memory: chunks mapped
// twice, written through one mapping and run through the other, under the
// code cap.
#include <cstddef>
#include <cstring>
#include <vector>

#include "engine/backend.h"
#include "engine/native_code_pages.h"
#include "engine/native_region.h"
#include "engine/native_x64_lowering.h"

namespace duostack {

namespace {

using x64::TCannot;
using x64::TRegionLowering;

constexpr size_t kChunkSize = 1 << 20;
constexpr size_t kStagingSize = kChunkSize;  // the most code one region may take

class TX64Backend final : public TBackend {
public:
    explicit TX64Backend(size_t cap) : _cap(cap) {}
    ~TX64Backend() override { DropAll(); }
    TX64Backend(const TX64Backend&) = delete;
    TX64Backend& operator=(const TX64Backend&) = delete;

    const char* Status() const override { return DUOSTACK_NATIVE_STATUS; }
    bool CachesCells() const override { return true; }
    TLowered Lower(const TRegion& region, bool plainLineFeeds) override;
    void DropAll() override;
    size_t CodeBytes() const override { return _used; }

private:
    // Code memory: written through one mapping, run through another of the
    // same pages, so no page is ever writable and executable at once and no
    // compile changes a page's protection; where the system has no such
    // mappings, the pages a compile writes turn writable only while it
    // copies.
    struct TChunk {
        uint8_t* run;
        uint8_t* write;  // == run where pages are protected each time
        size_t size;
    };

    // Room for `size` bytes of code (`write` where they are written), or
    // Full, or Fails.
    TLowered::TKind Place(size_t size, uint8_t*& at, uint8_t*& write);

    const size_t _cap;
    std::vector<TChunk> _chunks;
    std::unique_ptr<uint8_t[]> _staging;  // where code is assembled
    size_t _chunkUsed = 0;  // of the last chunk
    size_t _used = 0;
};

void TX64Backend::DropAll() {
    for (const TChunk& chunk : _chunks) UnmapCode(chunk.run, chunk.write, chunk.size);
    _chunks.clear();
    _chunkUsed = 0;
    _used = 0;
}

TLowered::TKind TX64Backend::Place(size_t size, uint8_t*& at, uint8_t*& write) {
    if (_chunks.empty() || kChunkSize - _chunkUsed < size) {
        if (_used + kChunkSize > _cap) return TLowered::Full;
        // Written through one mapping, run through the other.
        TChunk chunk{nullptr, nullptr, kChunkSize};
        if (!MapCode(kChunkSize, chunk.run, chunk.write)) return TLowered::Fails;
        _chunks.push_back(chunk);
        _chunkUsed = 0;
        _used += kChunkSize;
    }
    const TChunk& chunk = _chunks.back();
    at = chunk.run + _chunkUsed;
    write = chunk.write + _chunkUsed;
    _chunkUsed += (size + 15) & ~size_t{15};
    return TLowered::Made;
}

TLowered TX64Backend::Lower(const TRegion& region, bool plainLineFeeds) {
    // Assembled apart (the code is position-independent), then copied into
    // place.
    if (_staging == nullptr) _staging.reset(new (std::nothrow) uint8_t[kStagingSize]);
    if (_staging == nullptr) return {};
    size_t size = 0;
    try {
        TRegionLowering lowering(_staging.get(), kStagingSize, region, plainLineFeeds);
        lowering.Emit();
        size = lowering.getSize();
    } catch (const TCannot&) {
        return {TLowered::Cannot};
    } catch (const Xbyak::Error&) {
        return {};  // more code than one region may take
    }
    uint8_t* at = nullptr;
    uint8_t* write = nullptr;
    if (const TLowered::TKind placed = Place(size, at, write); placed != TLowered::Made) {
        return {placed};
    }
    if (write == at) {
        // A system that refuses executable pages gets no machine code.
        if (!CopyIntoSingleMapping(at, _staging.get(), size)) return {};
    } else {
        std::memcpy(write, _staging.get(), size);
    }
    return {TLowered::Made, reinterpret_cast<TNativeCode>(at)};
}

}  // namespace

std::unique_ptr<TBackend> MakeBuildBackend(size_t codeCap) {
    return std::make_unique<TX64Backend>(codeCap);
}

const char* BuildBackendStatus() { return DUOSTACK_NATIVE_STATUS; }

}  // namespace duostack
