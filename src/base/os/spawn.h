// The one way to start a process. Safe from any thread.
#pragma once

#include <variant>

#include "base/os/child.h"
#include "base/os/fd.h"
#include "base/os/program.h"

namespace kiv::os {

enum class Stdio { null, inherit, pipe };

// What a standard stream of the child is. A descriptor is only borrowed for the call.
using Redirect = std::variant<Stdio, FdRef>;

enum class Leads {
  nothing,  // It stays in our process group.
  group,
  session,
  terminal,  // A session whose controlling terminal is its standard input.
};

struct SpawnOptions {
  Redirect in = Stdio::null;
  Redirect out = Stdio::null;
  Redirect err = Stdio::null;
  Leads leads = Leads::nothing;
  // A signal for the child when the *thread* that started it ends, however it does.
  int parent_death_signal = 0;
  // While the child lives, its orphaned descendants become its own children instead of init's.
  bool adopts_orphans = false;
  // It keeps our umask, as what writes kiv's own state must (see keep_files_private); otherwise it
  // gets the one that we were started with.
  bool keeps_files_private = false;
};

// Returns once the program is running, or with the reason why it cannot be: the kind is not_found
// only when the program is missing, and invalid_input when its directory is.
//
// The child gets no descriptor but its three streams, and no blocked signal. SIGPIPE has its
// default disposition, and in a new session every signal has.
//
// Under a pseudo-terminal: {.in = slave, .out = slave, .err = slave, .leads = Leads::terminal}.
// To fire and forget, drop the Child.
Result<Child> spawn(const Program& program, const SpawnOptions& options = {});

}  // namespace kiv::os
