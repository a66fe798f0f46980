#include "service/harness/workers.h"

#include <tuple>

#include "base/os/file.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/home/workers.h"

namespace kiv::harness {
namespace {

std::string registration_session(const Home& home, const EndpointId& parent,
                                 const NewWorker& worker) {
  const auto info = home::read_info(home::Perch(home, parent));
  if (info && !info->session_id.empty()) return info->session_id;
  return worker.caller_session_id.value_or("");
}

Result<> make_perch(const home::Perch& perch, const home::InfoJson& info) {
  KIV_TRY(os::create_directories(perch.dir()));
  KIV_TRY(home::write_info(perch, info));
  std::ignore = os::write_file(perch.ready_file(), "");
  return {};
}

}  // namespace

Result<EndpointId> start_worker(const Home& home, const EndpointId& parent,
                                const NewWorker& worker) {
  const auto minted = home::mint_worker_id(home, parent);
  if (!minted) return fail("WORKER_START_FAIL:{}: mint: {}", parent, minted.error());
  auto id = EndpointId::parse(*minted);
  if (!id) return fail("INVALID_ID:{}: {}", *minted, id.error());

  const auto made = make_perch(home::Perch(home, *id, parent),
                               {.id = *id,
                                .started = std::to_string(os::now_secs()),
                                .pid = os::own_pid(),
                                .session_id = registration_session(home, parent, worker),
                                .type = protocol::EndpointType::Kind::worker,
                                .agent_id = worker.agent_id,
                                .agent_type = worker.agent_type});
  if (!made) return fail("WORKER_START_FAIL:{}: {}", *id, made.error());
  return id;
}

bool stop_worker(const Home& home, const PerchName& worker) {
  return os::remove_file(home::Perch(home, worker).ready_file()).has_value();
}

std::vector<Path> live_child_paths(const Home& home, const PerchName& id) {
  auto children = home::list_subdirectories(home::Perch(home, id).nested_dir());
  std::erase_if(children, [](const Path& child) {
    const auto perch = home::Perch::listed(child);
    return !home::read_info(perch) || !os::exists(perch.ready_file());
  });
  return children;
}

}  // namespace kiv::harness
