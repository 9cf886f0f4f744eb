// Which instructions of a program a run can execute, for breakpoints set on
// a place of the source: not the text of a quote (its closing quote among
// it), nor a definition's name, nor the brace that closes it. The run steps
// over all of them; only a skip of the quote or the opening brace before
// them lets one run, and a breakpoint there would almost never be hit.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/machine.h"

namespace duostack {

class TRunnable {
public:
    // `code` must be sealed; the set keeps nothing of it.
    explicit TRunnable(const TCodeBuffer& code);
    bool At(int64_t position) const {
        return position >= 0 && position < static_cast<int64_t>(_can.size()) &&
               _can[static_cast<size_t>(position)];
    }

private:
    std::vector<bool> _can;
};

}  // namespace duostack
