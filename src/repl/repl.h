// duostack -i: a prompt that runs each line of code on one machine, which
// keeps its stacks, mode, flags and macros from line to line.
#pragma once

#include "host/cli.h"

namespace duostack {

// The whole session; returns the exit status.
int ReplMain(const TCliOptions& options, const char* argv0);

}  // namespace duostack
