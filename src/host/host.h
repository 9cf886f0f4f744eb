// The process around the interpreter: start-up, loading, the run, shutdown.
#pragma once

namespace duostack {

// The whole life of the process; returns its exit status: 0 after a normal
// run, 1 after a load failure or an error stop, 255 after a stream error.
int HostMain(int argc, char** argv);

}  // namespace duostack
