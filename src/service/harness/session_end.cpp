#include "service/harness/session_end.h"

#include <tuple>

#include "base/os/file.h"
#include "core/home/address_registry.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "core/home/workers.h"
#include "service/harness/workers.h"

namespace kiv::harness {
namespace {

constexpr std::uint64_t worker_ttl_secs = 86'400;

void withdraw_ready(const Home& home, const PerchName& id) {
  std::ignore = os::remove_file(home::Perch(home, id).ready_file());
}

}  // namespace

void end_session_softly(const Home& home, const PerchName& id) {
  withdraw_ready(home, id);
  const auto pid = home::lookup_pid(home, id);
  if (pid && home::is_registry_entry_alive(home, id, *pid)) return;
  std::ignore = home::unregister_address(home, id);
}

Result<std::vector<Path>> erase_endpoint(const Home& home, const PerchName& id) {
  home::reap_workers(home, id, {.ttl_secs = worker_ttl_secs}, os::system_clock());
  std::vector<Path> children = live_child_paths(home, id);
  if (children.empty()) {
    std::ignore = home::unregister_address(home, id);
    KIV_TRY(os::remove_tree(home::Perch(home, id).dir()));
  } else {
    withdraw_ready(home, id);
  }
  return children;
}

}  // namespace kiv::harness
