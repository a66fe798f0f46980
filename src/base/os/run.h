// Running a program to its end, within a time limit, for its output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/child.h"
#include "base/os/clock.h"
#include "base/os/program.h"

namespace kiv::os {

struct RunOptions {
  Deadline deadline;
  // Fed through a pipe, which the program need not read. Otherwise its input is the null device.
  std::optional<std::string_view> input;
  // For each of the two outputs.
  std::size_t output_limit = std::size_t{1} << 30;
  // As SpawnOptions says.
  bool keeps_files_private = false;
};

// The outputs are raw bytes.
struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  // False when a descendant still held an output open as the call ended: more may have followed.
  bool complete = true;
};

// `os::run({"git", {"status"}}, {.deadline = 30s})`. Any exit status is a success here. It fails as
// spawn does, with timed_out at the deadline, and with invalid_data past the output limit; the
// last two kill the program and all that it started, save what has left its process group.
//
// A descendant that keeps the outputs open after the program has ended is left running, and holds
// the call up for a second at most, never past the deadline.
//
// If we have a terminal, the program can prompt there and ends on Ctrl-C.
Result<RunOutput> run(const Program& program, const RunOptions& options);

}  // namespace kiv::os
