// Runs a program with given arguments and standard input, and captures its
// standard output, standard error and exit status. For the tests that check
// the real binary.
#pragma once

#include <string>
#include <vector>

namespace duostack::testing {

struct TProcessResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, when the process exited
    int signal = 0;   // the signal that ended it, or 0
    bool timedOut = false;
};

struct TProcessOptions {
    std::string workingDir;   // "" keeps the current one
    std::string input;        // bytes for standard input
    bool closeInput = false;  // standard input closed instead of a pipe
    double timeoutSeconds = 30;
    size_t readLimit = 0;  // close standard output after this many bytes (0: never)
    std::string pathPrefix;  // a directory to put first on the child's PATH ("" keeps it)
};

TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                          const TProcessOptions& options);

// Bytes above 127 become two-byte UTF-8 codes, as the console writes a name.
std::string Latin1ToUtf8(const std::string& bytes);

}  // namespace duostack::testing
