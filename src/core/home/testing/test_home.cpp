/*
 * Sets up perches in a temporary home, each step building on the one before: a path, an empty
 * directory, a directory with a record. Failures go through must().
 */
#include "core/home/testing/test_home.h"

#include "base/os/file.h"
#include "base/os/testing/results.h"

namespace kiv::home::testing {

using os::testing::must;

Perch TestHome::perch(std::string_view id) const {
  return Perch(*this, must(PerchName::parse(id)));
}

Perch TestHome::make_bare_perch(std::string_view id) const {
  Perch made = perch(id);
  must(os::create_directories(made.dir()));
  return made;
}

Perch TestHome::make_perch(std::string_view id, InfoJson info) const {
  // The argument wins over an id set in the record.
  info.id = must(PerchName::parse(id));
  // Only what the caller left unset is filled in, and the time comes from the fake clock.
  if (info.started.empty()) info.started = std::to_string(clock.now_secs());
  if (info.pid == PidValue()) info.pid = os::own_pid();
  if (info.type.empty()) info.type = protocol::EndpointType::Kind::ready_agent;
  Perch made = make_bare_perch(id);
  must(write_info(made, info));
  return made;
}

InfoJson TestHome::info(std::string_view id) const { return read_info(perch(id)).value(); }

os::Pid dead_pid() {
  // The kernel's pids stay below this, so no later process can take it.
  return 1 << 22;
}

}  // namespace kiv::home::testing
