#pragma once
// The process entry: parse the command line, settle the configuration directory,
// run one handler and turn its result into the exit status and the error report.

#include <cstdint>

namespace entry {

// Runs the whole command line; returns the process exit status.
std::uint8_t run(int argc, char** argv);

}  // namespace entry
