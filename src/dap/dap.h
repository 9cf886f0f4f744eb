// duostack --dap: a debug adapter for editors, speaking the Debug Adapter
// Protocol on standard input and output.
#pragma once

namespace duostack {

// Serves one debugging session until the client disconnects or closes its
// end. Returns the process's exit status: 0, or 1 when the stream broke.
int DapMain();

}  // namespace duostack
