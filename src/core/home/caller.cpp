#include "core/home/caller.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/os/environment.h"
#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "base/text/split.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/home/roster_wait.h"

namespace kiv::home {
namespace {

Caller caller_named(const Home& home, std::optional<std::string> id) {
  const auto name = PerchName::parse(id.value_or(""));
  const auto info = name ? read_info(home.resolve_perch_path(*name)) : std::nullopt;
  if (!info) return {std::move(id)};
  return {std::move(id), *name, protocol::EndpointType::from_tag(info->state)};
}

std::optional<std::string> endpoint_of_session(const Home& home) {
  const auto session = os::env_text("FEN_SESSION_ID");
  if (!session) return std::nullopt;
  for (const Path& perch : list_all_perch_dirs(home)) {
    const auto info = read_info(perch);
    if (info && info->session_id == *session) return info->id.str();
  }
  return std::nullopt;
}

std::vector<InfoJson> top_level_records(const Home& home) {
  std::vector<InfoJson> records;
  for (const Path& perch : list_subdirectories(home.fenery_dir())) {
    if (auto info = read_info(perch)) records.push_back(*std::move(info));
  }
  return records;
}

std::vector<std::string> owned_by(os::Pid pid, const std::vector<InfoJson>& records) {
  std::vector<std::string> ids;
  for (const InfoJson& info : records) {
    const bool owned = info.numeric_pid() == pid || info.parent_pid == pid;
    if (owned && std::ranges::find(ids, info.id.str()) == ids.end()) ids.push_back(info.id.str());
  }
  return ids;
}

void report_ambiguity(os::Pid pid, const std::vector<std::string>& ids) {
  static std::atomic_flag reported;
  if (reported.test_and_set()) return;
  os::report(
      "SELF_DETECT_AMBIGUOUS:{0}: endpoints {1} all record process {0} as their owner, so this "
      "session cannot tell which one it is and will not guess. Messages carry the id you pass to "
      "--from. Bind each endpoint from its own session to make the sender resolvable.",
      pid, text::join(ids, ", "));
}

}  // namespace

std::optional<std::string> detect_self_id(const Home& home) {
  RosterWait wait("roster.identity", "none");
  const auto resolved_by = [&](std::string_view producer, std::optional<std::string> id) {
    wait.finish("outcome={} producer={}", id ? "resolved" : "not_found", producer);
    return id;
  };
  if (auto id = endpoint_of_session(home)) return resolved_by("session_match", id);
  if (auto id = os::env_text("KIV_AGENT_ID")) return resolved_by("agent_env", id);
  if (auto id = os::env_text("KIV_ENDPOINT_ID"); session_proven_sender(home, id)) {
    return resolved_by("endpoint_env", id);
  }
  wait.progress("producer=ancestry_started");
  return resolved_by("ancestry_returned", detect_self_by_ancestry(home));
}

std::optional<std::string> detect_self_by_ancestry(const Home& home) {
  const std::vector<InfoJson> records = top_level_records(home);
  for (const os::Pid ancestor : os::process_ancestry()) {
    const std::vector<std::string> ids = owned_by(ancestor, records);
    if (ids.empty() || !os::is_process_alive(ancestor)) continue;
    if (ids.size() == 1) return ids.front();
    report_ambiguity(ancestor, ids);
    break;
  }
  return std::nullopt;
}

std::optional<PerchName> session_proven_sender(const Home& home,
                                               const std::optional<std::string>& id) {
  return caller_named(home, id).proven;
}

std::optional<protocol::EndpointType> classify_local_origin(const Home& home,
                                                            const std::optional<std::string>& id) {
  return caller_named(home, id).origin;
}

Caller detect_caller(const Home& home) { return caller_named(home, detect_self_id(home)); }

}  // namespace kiv::home
