// A backend of the native tier: it turns a region's plan (native_region.h)
// into code for one machine, installs it where it may run, and frees it.
//
// The code it makes is a TNativeCode: it runs against one TNativeState and
// leaves by one of the exits of TExitKind (native.h), each with its contract.
// Everything else (which loops are compiled and when, the map of their
// code, the plans tried, the code cap) is the tier's (native.h) and the
// tiering's (tiering.h), the same for every backend.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/native.h"

namespace duostack {

struct TRegion;

// How a lowering came out.
struct TLowered {
    enum TKind : uint8_t {
        Made,    // `code` is installed and may run
        Cannot,  // this plan does not fit (registers): another plan may
        Fails,   // no plan of this region will be made (too much code, memory refused)
        Full,    // no room under the code cap: free every region's code and try again
    };
    TKind kind = Fails;
    TNativeCode code = nullptr;  // Made
};

class TBackend {
public:
    virtual ~TBackend() = default;
    // "on (x86-64)" and the like, for --version.
    virtual const char* Status() const = 0;
    // Whether plans may keep a loop's top cells in registers from round to
    // round (TSegment::cached).
    virtual bool CachesCells() const = 0;
    // Lowers and installs `region`, its line feeds written as they are if
    // `plainLineFeeds` (TConsole::PlainLineFeeds).
    virtual TLowered Lower(const TRegion& region, bool plainLineFeeds) = 0;
    // Frees every region's code at once; none of it runs again.
    virtual void DropAll() = 0;
    // Code memory in use now.
    virtual size_t CodeBytes() const = 0;
};

// This build's backend, or null where it has none (the interpreter runs
// alone); it answers Full rather than take more than `codeCap` bytes.
std::unique_ptr<TBackend> MakeBuildBackend(size_t codeCap);
// What the build says of its backend: "on (...)" or "off (why)".
const char* BuildBackendStatus();

}  // namespace duostack
