// A perch's status record, info.json. It is only ever replaced whole, under the perch's lock, so
// readers need no lock. info_updates.h has the usual changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/json/word.h"
#include "base/os/file_lock.h"
#include "base/os/this_process.h"
#include "core/home/perch.h"
#include "core/protocol/endpoint_type.h"
#include "core/protocol/ids.h"

namespace kiv::home {

// Where the endpoint's session stands.
enum class Status {
  unbound,  // Waiting for a session to bind.
  online,
  offline,
};

// How far the endpoint has gone to rest.
enum class RestState { active, dormant, suspended };

// Whether the broker can type into the session: it can once an agent has bound in a
// pseudo-terminal of the broker's, and it is told where it cannot. Written as true and false; a
// record that says neither makes no claim.
enum class Control { unclaimed, by_broker, not_by_broker };

// A pid given as text names no process, but is kept.
using PidValue = std::variant<os::Pid, std::string>;

enum class PidRole { relay, binder };

// The last failure to host the endpoint's psyche.
struct PsycheHostError {
  std::string reason;
  std::string ts;              // RFC 3339.
  std::uint32_t attempts = 0;  // Failures in a row.
  std::map<std::string, std::string> slots;

  bool operator==(const PsycheHostError&) const = default;
};

// A psyche role that the adapter's manifest does not declare.
struct PsycheRoleAbsent {
  std::string role;
  std::string since;  // RFC 3339.

  bool operator==(const PsycheRoleAbsent&) const = default;
};

// Who is attached to the endpoint's session.
struct Seats {
  std::optional<std::string> driven_by;  // The node that drives the session.
  bool controlled = false;               // A controller is attached.
  std::optional<std::uint32_t> viewer_count;

  bool operator==(const Seats&) const = default;
};

struct Rest {
  std::optional<json::Word<RestState>> state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;

  bool operator==(const Rest&) const = default;
};

// Why the endpoint, or its psyche, could not be hosted.
struct HostFaults {
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<PsycheRoleAbsent> psyche_role_absent;
  std::optional<std::string> host_error;

  bool operator==(const HostFaults&) const = default;
};

// How the broker hosts the session.
struct Hosting {
  Control control = Control::unclaimed;
  std::optional<bool> input_backpressure;  // True while the input queue is full; never false.
  std::optional<std::string> translation_fault;

  bool operator==(const Hosting&) const = default;
};

// The members are written in this order; those of each group stand among the rest, in the
// group's own order. A member that this release does not know is dropped when the record is
// written again, but a word that it does not know, in a member that it knows, is kept.
struct InfoJson {
  // Who holds the endpoint, and what it is.
  PerchName id;
  std::string started;          // Decimal Unix seconds, or RFC 3339.
  PidValue pid;                 // The process that holds the endpoint.
  std::string session_id;       // Empty while no session is bound.
  protocol::EndpointType type;  // Written as `state`.
  std::optional<os::Pid> parent_pid;
  std::optional<std::string> cwd;

  // How it stands.
  std::optional<json::Word<Status>> status;
  std::optional<std::uint64_t> last_active_ms;
  Seats seats;
  Rest rest;

  // What it was made with.
  std::optional<std::string> resources;  // The endpoint's description.
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;

  HostFaults faults;
  Hosting hosting;

  std::map<std::string, std::string> read_env;  // The variables that the manifest reads.
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;

  // Tell the process that holds it from a later one with its pid.
  std::optional<std::uint64_t> pid_started_at;
  std::optional<PidRole> pid_role;

  std::optional<os::Pid> numeric_pid() const;
  bool is_controllable() const { return hosting.control == Control::by_broker; }
  // A live agent that the broker cannot type into: only its harness reaches it.
  bool is_harness_only() const;

  bool operator==(const InfoJson&) const = default;
};

const json::Names<Status>& shape_of(json::For<Status>);
const json::Names<RestState>& shape_of(json::For<RestState>);
const json::Names<PidRole>& shape_of(json::For<PidRole>);
const json::Shape<PsycheHostError>& shape_of(json::For<PsycheHostError>);
const json::Shape<PsycheRoleAbsent>& shape_of(json::For<PsycheRoleAbsent>);
const json::Shape<Seats>& shape_of(json::For<Seats>);
const json::Shape<Rest>& shape_of(json::For<Rest>);
const json::Shape<HostFaults>& shape_of(json::For<HostFaults>);
const json::Shape<Hosting>& shape_of(json::For<Hosting>);
const json::Shape<InfoJson>& shape_of(json::For<InfoJson>);

// None when the record is absent. One that is there but cannot be read, or is damaged, is an
// error of kind `invalid_data` that names the file and says to move it aside.
Result<std::optional<InfoJson>> load_info(const Perch& perch);
// None when the record is absent, unreadable or damaged; the first time that this process finds
// a record damaged, an INFO_UNREADABLE line names it on standard error.
std::optional<InfoJson> read_info(const Perch& perch);
// The same, of a record's text already read from `file`.
std::optional<InfoJson> parse_info(const Path& file, std::string_view content);
// As read_info, for a process that reads the same records again and again: the text is parsed
// only where it differs from what this process last parsed of that file, and read only where the
// file may have changed since: where it was written lately, or looks otherwise than it did.
std::shared_ptr<const InfoJson> read_info_again(const Perch& perch);

// One member each, out of any JSON: the rest of the record need not be valid.
std::optional<os::Pid> read_pid(const Perch& perch);
std::optional<json::Word<Status>> read_status(const Perch& perch);

// Every writer needs the perch's directory to exist, and has flushed the record when it returns.
// None writes over a record that is there but cannot be read: it fails as load_info does.

Result<> write_info(const Perch& perch, const InfoJson& info);

// For a writer that does more than mutate_info can: it holds this lock from its read to its
// write_info_unlocked, and meanwhile calls no other writer of this perch.
Result<os::FileLock> lock_perch_sentinel(const Perch& perch);
Result<> write_info_unlocked(const Perch& perch, const InfoJson& info);

// Locks, reads, changes and writes. Fails with not_found when there is no record to read, and as
// load_info when it cannot be read.
Result<> mutate_info(const Perch& perch, const std::function<void(InfoJson&)>& change);

// The same, passing on what `change` returns.
template <class Change, class Answer = std::invoke_result_t<Change&, InfoJson&>>
  requires(!std::is_void_v<Answer>)
Result<Answer> mutate_info(const Perch& perch, Change change) {
  std::optional<Answer> answer;
  KIV_TRY(mutate_info(perch, [&](InfoJson& info) { answer.emplace(change(info)); }));
  return *std::move(answer);
}

}  // namespace kiv::home
