// Running a command template within a time budget, for its output. No shell is involved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/clock.h"
#include "base/os/program.h"
#include "core/adapter/command_template.h"

namespace kiv::adapter {

// Of a run that ended by itself, whatever its status. U+FFFD stands for bytes that are no UTF-8.
struct BoundedOutput {
  std::string out;
  std::string err;
  std::optional<int> code;  // None when a signal ended it.

  bool success() const { return code == 0; }
};

struct Bounds {
  // When it is spent, the program and what it started are killed: the run fails with timed_out.
  os::Duration budget;
  // Otherwise standard input is the null device.
  std::optional<std::string_view> input;
  // For a program that writes kiv's own state, as an adapter's clone and release steps do: see
  // os::keep_files_private.
  bool keeps_files_private = false;
};

// `run_bounded_command("tar -xf {archive}", {{"archive", path}}, {.budget = 300s})`, in our own
// working directory and environment. A program in `adapter_dir` is preferred to one on PATH.
RuntimeResult<BoundedOutput> run_bounded_command(std::string_view command, const KeyMap& keys,
                                                 const Bounds& bounds,
                                                 const std::optional<Path>& adapter_dir = {});

// The two halves of it. A time-out names the run by its label.
RuntimeResult<os::Program> program_of(std::vector<std::string> words,
                                      const std::optional<Path>& adapter_dir);
RuntimeResult<BoundedOutput> run_bounded_program(const os::Program& program, const Bounds& bounds,
                                                 std::string_view label);

}  // namespace kiv::adapter
