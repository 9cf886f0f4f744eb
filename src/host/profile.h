// --profile: how often each position of the program ran. The counts are
// taken in the step-at-a-time loop, one per executed step at the position
// of its instruction (a macro body is a stretch of the program, so its
// steps count where its text stands), so they add up to the run's steps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/run.h"
#include "host/loader.h"

namespace duostack {

// The tracer sees a step before it runs, so an input command that waits
// (a source that answers "nothing yet") would be seen again when it does:
// the counts are exact for a blocking console, as the command line's is.
class TProfiler final : public TTracer {
public:
    explicit TProfiler(int64_t programLength) : _counts(static_cast<size_t>(programLength)) {}
    // The run whose steps are counted; before its first step.
    void Attach(const TRun& run) { _run = &run; }
    void OnStep(const TStepInfo&) override {
        const int64_t position = _run->ProgramPosition();
        if (position >= 0) {
            ++_counts[static_cast<size_t>(position)];
        } else {
            ++_elsewhere;
        }
    }
    std::span<const uint64_t> Counts() const { return _counts; }
    // Steps in code that is not the program's (none in a run from a file).
    uint64_t Elsewhere() const { return _elsewhere; }

private:
    const TRun* _run = nullptr;
    std::vector<uint64_t> _counts;
    uint64_t _elsewhere = 0;
};

// The heat view: a header with the steps, each source line that ran with a
// row of digits beneath it (1 to 9 on a logarithmic scale up to the
// hottest position, blank for none), the scale, and the `top` hottest
// positions with their counts.
std::string ProfileText(const TSourceText& source, const TCodeBuffer& program,
                        std::span<const uint64_t> counts, uint64_t steps, size_t top = 10);

// The counts as JSON: the source's name, the steps, and every position that
// ran with its line, column, character and count.
std::string ProfileJson(const TSourceText& source, const TCodeBuffer& program,
                        std::span<const uint64_t> counts, uint64_t steps);

}  // namespace duostack
