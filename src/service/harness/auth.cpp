#include "service/harness/auth.h"

#include <algorithm>
#include <utility>

#include "base/crypto/secret.h"
#include "base/os/environment.h"
#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "core/home/info.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "core/home/psyche_custody.h"
#include "core/home/session_process.h"
#include "service/harness/api_token.h"

namespace kiv::harness {
namespace {

std::optional<std::string> flag_or_variable(std::optional<std::string> flag,
                                            std::string_view variable) {
  if (!flag) return os::env_text(variable);
  if (flag->empty()) return std::nullopt;
  return flag;
}

bool holds_token(const home::Perch& perch, const Proof& proof) {
  if (!proof.token) return false;
  const auto stored = read_token(perch);
  return stored && crypto::constant_time_equal(*stored, *proof.token);
}

bool is_owner_dead(const home::InfoJson& info) {
  const auto pid = info.numeric_pid();
  const auto liveness = home::relay_liveness(pid, info.pid_started_at);
  if (liveness != home::RelayLiveness::unknown) return liveness == home::RelayLiveness::dead;
  return !pid || !os::is_process_alive(*pid);
}

bool is_another_endpoints(const Home& home, const PerchName& id, std::string_view session_id) {
  return std::ranges::any_of(home::list_recorded_perches(home), [&](const home::Perch& perch) {
    const auto other = home::read_info(perch);
    return other && other->id != id && other->session_id == session_id;
  });
}

bool repin_dead_owner(const Home& home, const PerchName& id, const home::InfoJson& info,
                      const std::string& session_id) {
  if (info.session_id.empty() || !is_owner_dead(info)) return false;
  if (is_another_endpoints(home, id, session_id)) return false;
  if (const auto psyche = home::custody_squatter(home, session_id)) {
    os::report(
        "PSYCHE_CUSTODY_SQUAT:{} dead-owner re-pin refused — the presented session id is psyche "
        "{}'s own custody sid",
        id, *psyche);
    return false;
  }
  const auto pin = [&](home::InfoJson& record) { record.session_id = session_id; };
  if (!home::mutate_info(home::Perch(home, id), pin)) return false;

  const auto pid = info.numeric_pid();
  os::report(
      "SESSION_REPIN:{}: dead owner (pid {}) — re-pinned session {} -> {} (dead-owner rescue)", id,
      pid ? std::to_string(*pid) : "?", info.session_id, session_id);
  return true;
}

enum class Standing { ok, refused, may_take_over };

// Before any take-over. The session that the record names speaks for the endpoint until the daemon
// begins another one for it, whose program has then still to bind.
Standing standing_of(const home::Perch& perch, const home::InfoJson& info, const Proof& proof) {
  if (holds_token(perch, proof)) return Standing::ok;
  if (!proof.session_id) return Standing::refused;
  if (*proof.session_id == info.session_id) {
    return home::bound_before_running_session(perch, info) ? Standing::refused : Standing::ok;
  }
  // A session that the daemon hosts holds the endpoint while it runs, though the process that
  // bound it has long ended, as a bind of its program's does: nobody takes it over meanwhile.
  return home::recorded_session_may_run(perch) ? Standing::refused : Standing::may_take_over;
}

}  // namespace

Proof Proof::resolve(std::optional<std::string> token_flag,
                     std::optional<std::string> session_flag) {
  return {flag_or_variable(std::move(token_flag), "KIV_API_TOKEN"),
          flag_or_variable(std::move(session_flag), "FEN_SESSION_ID")};
}

AuthOutcome authenticate(const Home& home, const PerchName& id, const Proof& proof) {
  const home::Perch perch(home, id);
  const auto info = home::read_info(perch);
  if (!info) return AuthOutcome::no_perch;
  switch (standing_of(perch, *info, proof)) {
    case Standing::ok: return AuthOutcome::ok;
    case Standing::refused: return AuthOutcome::refused;
    case Standing::may_take_over: break;
  }
  const bool rescued = repin_dead_owner(home, id, *info, *proof.session_id);
  return rescued ? AuthOutcome::ok : AuthOutcome::refused;
}

bool still_admitted(const Home& home, const PerchName& id, const Proof& proof) {
  const home::Perch perch(home, id);
  const auto info = home::read_info(perch);
  return info && standing_of(perch, *info, proof) == Standing::ok;
}

AuthOutcome worker_authenticate(const Home& home, const PerchName& worker, const Proof& proof) {
  const home::Perch perch(home, worker);
  const auto info = home::read_info(perch);
  if (!info) return AuthOutcome::no_perch;
  if (proof.session_id == info->session_id) return AuthOutcome::ok;
  const auto parent = home::read_info(home::Perch::listed(perch.dir().parent_path().parent_path()));
  return parent && proof.session_id == parent->session_id ? AuthOutcome::ok : AuthOutcome::refused;
}

}  // namespace kiv::harness
