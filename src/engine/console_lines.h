// The lines the console program prints around a run, for every front end
// that shows one: the command line, and the page's console transcript.
#pragma once

#include <string>
#include <string_view>

#include "console/text.h"

namespace duostack {

// Before the run, then an empty line.
inline Text AnnouncementLine(TextView name) { return u"Executing " + Text(name); }
// After a run that ended, behind two empty lines.
inline constexpr TextView kCompletionLine = u"Execution complete.";
// Instead of the run, when the source cannot be opened: the console's line,
// and the same words in bytes for a front end that writes the name's bytes
// as given (the debug adapter).
inline constexpr std::string_view kLoadFailureWords = "Could not load ";
inline Text LoadFailureLine(TextView name) { return BytesToText(kLoadFailureWords) + Text(name); }
inline std::string LoadFailureLine(std::string_view name) {
    return std::string(kLoadFailureWords) + std::string(name);
}
// Where the console waits for one line before the process ends.
inline constexpr TextView kPausePrompt = u">";

}  // namespace duostack
