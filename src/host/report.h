// The process's own words on its standard streams, shared by the entry and
// the console run: exit statuses, our lines on standard error, and text
// written to standard output as it stands.
#pragma once

#include <string>

#include "console/text.h"
#include "engine/run.h"

namespace duostack {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStreamError = 255;  // -1 as an exit status

// The engine's line for a stop that needs nothing but its kind.
Text StopLine(TStop stop);

// One of our messages on standard error as a line of its own, after
// "duostack: ".
void WriteErrorLine(const std::string& message);

// A stream stop: on the console its text alone, with no line end; as a
// line where messages are lines (--plain, --check). Returns
// kExitStreamError.
int StreamStop(TStop stop, bool asLine);

// Writes `text` to standard output as it stands; kExitOk, or the stream
// stop it reported.
int WriteOut(const std::string& text, bool linesOnError);

}  // namespace duostack
