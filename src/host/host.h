// The console run: `duostack FILE` and `--check`, from loading to the
// pause at the end.
#pragma once

#include "host/cli.h"

namespace duostack {

// Runs or checks the program the options name; returns the exit status: 0
// after a normal run, 1 after a load failure or an error stop, 255 after a
// stream error.
int HostMain(const TCliOptions& options, const char* argv0);

}  // namespace duostack
