/*
 * Binds a session to an endpoint's perch and gives back its api token. Under the perch's lock the
 * former owner is checked, a new record is composed, the token is read or minted and the record is
 * written; the ready file and the session's note follow once the lock is released. The new record
 * starts from the binding and takes over chosen fields of the old one. Each failure carries a kind
 * that callers can test and a text for people.
 */
#include "service/harness/establish.h"

#include <utility>

#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "core/adapter/profiles.h"
#include "core/adapter/template_keys.h"
#include "core/home/info.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "core/home/psyche_custody.h"
#include "core/trust/home_subnet.h"
#include "service/harness/api_token.h"
#include "service/harness/session_start.h"

namespace kiv::harness {
namespace {

using home::InfoJson;
using home::RelayLiveness;

// The start time goes along with the pid, so that a pid given to a new process is not taken for
// the recorded owner.
RelayLiveness liveness_of(const InfoJson& info) {
  return home::relay_liveness(info.numeric_pid(), info.pid_started_at);
}

// An unbound record or the same session passes before any process is looked at. With a live owner
// under s1, a bind for s1 goes on and one for s2 is a conflict.
Result<void, BindError> refuse_live_owner(const EndpointId& id, const InfoJson& existing,
                                          std::string_view session_id) {
  if (existing.session_id.empty() || existing.session_id == session_id) return {};
  const RelayLiveness liveness = liveness_of(existing);
  if (liveness == RelayLiveness::dead) return {};
  std::string text = fmt::format("CONFLICT:{} is live under session {}", id, existing.session_id);
  if (liveness == RelayLiveness::unknown) {
    // The identity cannot be read, so the mere existence of the pid decides. If it is gone the
    // bind goes on, and otherwise the refusal says how little it rests on.
    if (!os::is_process_alive(existing.numeric_pid().value_or(0))) return {};
    text += fmt::format(
        "\n  the owner could not be VERIFIED — its recorded process is running but its identity "
        "could not be read, so this refusal rests on the pid existing and nothing more. If that "
        "process is not really {0}'s owner, this bind will keep failing until the record goes: "
        "`kiv endpoint purge {0}` (add --force while it still reads alive), then bind again.",
        id);
  }
  return fail(BindError{BindFailure::conflict, std::move(text)});
}

// Needs the binding's type, directory and session already in the new record, as it compares with
// them. The status and the seats are not copied, so they do not pass from one holder to the next.
void carry_over(InfoJson& info, const InfoJson& existing) {
  // live_agent is the default of a Binding, so it yields to the recorded type: a ready_agent that
  // binds again by default stays one, while an explicit "gateway" replaces it.
  if (info.type == protocol::EndpointType::Kind::live_agent && !existing.type.empty()) {
    info.type = existing.type;
  }
  if (!info.cwd) info.cwd = existing.cwd;
  info.read_env = existing.read_env;

  // Control that a relay offered ends when the relay dies. A dead relay's by_broker is therefore
  // dropped, while its not_by_broker is kept, as is whatever a binder left, since a binder is not
  // expected to stay.
  const bool relay_died =
      existing.pid_role == home::PidRole::relay && liveness_of(existing) == RelayLiveness::dead;
  if (!relay_died || !existing.is_controllable()) info.hosting.control = existing.hosting.control;

  // Coming back from offline under another session wakes the endpoint. Dormant since 5 under s1,
  // it is active with no time under s2, but still dormant since 5 if s1 returns.
  if (existing.status == home::Status::offline && existing.session_id != info.session_id) {
    info.rest.state = home::RestState::active;
  } else {
    info.rest.state = existing.rest.state;
    info.rest.dormant_since_ms = existing.rest.dormant_since_ms;
  }
}

Result<InfoJson, BindError> compose_record(const Home& home, const EndpointId& id,
                                           const Binding& binding,
                                           const std::optional<InfoJson>& existing) {
  const bool listens = binding.caller == BindCaller::listener;
  InfoJson info{.id = id,
                .started = std::to_string(os::now_secs()),
                .pid = os::own_pid(),
                .session_id = binding.session_id,
                .type = binding.endpoint_type,
                .parent_pid = binding.parent_pid,
                .cwd = binding.cwd,
                .pid_started_at = os::process_started_at(os::own_pid()),
                .pid_role = listens ? home::PidRole::relay : home::PidRole::binder};
  if (existing) carry_over(info, *existing);
  // Has to follow carry_over, which would otherwise put the former control back over it.
  if (binding.caller == BindCaller::agent_bind) info.hosting.control = home::Control::by_broker;

  trust::CreationRequest creation{.subnet = trust::effective_subnet(home, id, binding.subnet)};
  if (binding.adapter && !binding.adapter->empty()) {
    creation.adapter = binding.adapter;
    // When the adapter resolves, the captured variables replace the ones carried over. When it
    // does not, the old ones stay and the name is still passed on.
    if (const auto found = adapter::resolve_option(home, *binding.adapter)) {
      const adapter::KeyMap captured = adapter::capture_read_env(found->manifest);
      info.read_env = {captured.begin(), captured.end()};
    }
  }
  // Fills in the record in place. A refusal here comes before anything is written, so the former
  // record stands.
  const auto stamped = trust::stamp_creation_fields(home, info, existing, creation);
  if (!stamped) return fail(BindFailure::anchor_refused, "ANCHOR_REFUSED: {}", stamped.error());
  return info;
}

struct Claim {
  InfoJson info;
  std::string token;
};

Result<Claim, BindError> claim_perch(const Home& home, const EndpointId& id,
                                     const home::Perch& perch, const Binding& binding) {
  // Held until the function returns. Without it two binds could both find no owner, or both mint a
  // token, and the later write would win.
  const os::FileLock lock = KIV_TRY(or_bind_io(home::lock_perch_sentinel(perch)));
  const auto existing = home::read_info(perch);
  if (existing) KIV_TRY(refuse_live_owner(id, *existing, binding.session_id));
  InfoJson info = KIV_TRY(compose_record(home, id, binding, existing));
  // Comes before the record is written, so a failure to get the token leaves the former owner's
  // record in place.
  std::string token = KIV_TRY(or_bind_io(read_or_mint_token(perch)));
  KIV_TRY(or_bind_io(home::write_info_unlocked(perch, info)));
  return Claim{std::move(info), std::move(token)};
}

}  // namespace

Result<std::string, BindError> establish_perch(const Home& home, const EndpointId& id,
                                               const Binding& binding) {
  // Checked before the directory is made, so a refused bind does not leave an empty perch behind.
  if (const auto psyche = home::custody_squatter(home, binding.session_id)) {
    return fail(BindFailure::psyche_custody_squat,
                "PSYCHE_CUSTODY_SQUAT:{} refused — the requested session id is psyche {}'s own "
                "custody sid (a real perch must never pin to a psyche sid)",
                id, *psyche);
  }
  const home::Perch perch(home, id);
  KIV_TRY(or_bind_io(os::create_directories(perch.dir())));
  Claim claim = KIV_TRY(claim_perch(home, id, perch, binding));
  // Written after the record, so on a first bind the ready file does not appear before there is a
  // record to read.
  KIV_TRY(or_bind_io(os::write_file(perch.ready_file(), "")));
  // A bind without a session id has no session start to note.
  if (!binding.session_id.empty()) {
    note_session_start(home, id, claim.info, home::SessionTrigger::boot);
  }
  return std::move(claim.token);
}

}  // namespace kiv::harness
