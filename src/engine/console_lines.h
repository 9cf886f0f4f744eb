// The lines the console program prints around a run, for every front end
// that shows one: the command line, and the page's console transcript.
#pragma once

#include "console/text.h"

namespace duostack {

// Before the run, then an empty line.
inline Text AnnouncementLine(TextView name) { return u"Executing " + Text(name); }
// After a run that ended, behind two empty lines.
inline constexpr TextView kCompletionLine = u"Execution complete.";
// Instead of the run, when the source cannot be opened.
inline Text LoadFailureLine(TextView name) { return u"Could not load " + Text(name); }
// Where the console waits for one line before the process ends.
inline constexpr TextView kPausePrompt = u">";

}  // namespace duostack
