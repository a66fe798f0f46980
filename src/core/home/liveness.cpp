#include "core/home/liveness.h"

#include "base/os/process_identity.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/home/raw_state.h"

namespace kiv::home {

bool is_perch_alive(const Perch& perch) {
  const RawState record = read_raw_state(perch);
  if (record.kind == RawState::Kind::unparsable) return false;
  if (const auto status = record.status()) return json::Word<Status>::of(*status) == Status::online;
  const auto pid = record.pid();
  return !pid || os::is_process_alive(*pid);
}

bool is_perch_unbound(const Perch& perch) { return read_status(perch) == Status::unbound; }

bool is_alive(const InfoJson& info) {
  if (info.status) return *info.status == Status::online;
  const auto* pid = std::get_if<os::Pid>(&info.pid);
  return pid == nullptr || os::is_process_alive(*pid);
}

bool is_unbound(const InfoJson& info) { return info.status == Status::unbound; }

bool awaits_first_session(const InfoJson& info) {
  return is_unbound(info) && info.session_id.empty() && !info.pid_role;
}

bool deferred_held(const Perch& perch) {
  const auto info = read_info(perch);
  return info &&
         (info->rest.state == RestState::dormant || info->rest.state == RestState::suspended);
}

RelayLiveness relay_liveness(std::optional<os::Pid> pid, std::optional<std::uint64_t> started_at) {
  using State = os::ProcessIdentity::State;
  if (!pid || *pid == 0) return RelayLiveness::unknown;
  const State state = os::process_identity(*pid).given_start(started_at);
  if (state == State::unknown) return RelayLiveness::unknown;
  return state == State::present ? RelayLiveness::alive : RelayLiveness::dead;
}

bool is_registry_entry_alive(const Home& home, const PerchName& id, os::Pid pid) {
  const auto status = read_status(Perch(home, id));
  if (!status) return os::is_process_alive(pid);
  return status == Status::online || status == Status::unbound;
}

}  // namespace kiv::home
