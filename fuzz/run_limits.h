// The limits the run fuzzers give every program. Most random programs loop
// until the step budget is spent, so it sets the speed; the others are small
// enough to be reached within it, since a step adds at most one cell or one
// frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace duostack::fuzz {

inline constexpr uint64_t kMaxSteps = 20'000;
inline constexpr uint64_t kMaxDepth = 512;
inline constexpr size_t kMemoryLimit = 16 * 1024;
inline constexpr size_t kMaxLineLength = 1'024;

}  // namespace duostack::fuzz
