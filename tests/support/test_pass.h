// The suite runs twice: as built, with the native tier where there is one,
// and with DUOSTACK_TEST_NO_JIT=1, where every test runs the interpreter
// alone, so both paths are held to the same expectations.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace duostack::testing {

// True in the pass that runs without machine code: DUOSTACK_TEST_NO_JIT set
// to anything but "" or "0".
inline bool NoJitPass() {
    const char* value = std::getenv("DUOSTACK_TEST_NO_JIT");
    return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

// A test's arguments for the duostack binary, with --no-jit first in that
// pass: options are read in order until the source name, and a flag that
// takes no value changes no other option's outcome or message.
inline std::vector<std::string> BinaryArgs(std::vector<std::string> args) {
    if (NoJitPass()) args.insert(args.begin(), "--no-jit");
    return args;
}

}  // namespace duostack::testing
