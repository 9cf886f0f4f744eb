/*
 * Turns an engine stop or a failed write to standard output into a message on standard error and
 * an exit status. WriteOut reports its failure through StreamStop, which takes the text from
 * StopLine and returns kExitStreamError in either layout.
 */
#include "host/report.h"

#include <cstdint>

#include "host/platform.h"

namespace duostack {

Text StopLine(TStop stop) {
    TRunResult result;
    result.stop = stop;
    return StopMessage(result);
}

void WriteErrorLine(const std::string& message) { WriteError("duostack: " + message + "\n"); }

int StreamStop(TStop stop, bool asLine) {
    const std::string message = TextToUtf8(StopLine(stop));
    if (asLine) {
        WriteErrorLine(message);
    } else {
        WriteError(message);
    }
    return kExitStreamError;
}

int WriteOut(const std::string& text, bool linesOnError) {
    TFdSink out(1);
    if (out.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size())) return kExitOk;
    return StreamStop(TStop::OutputFailed, linesOnError);
}

}  // namespace duostack
