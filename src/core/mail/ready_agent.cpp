/*
 * Brings an endpoint up inside the calling process: it writes the endpoint's record, then the
 * ready marker, then logs the session start, and only then binds the relay. The path in
 * ready_marker_ doubles as ownership: while it is set, the destructor removes that file, and
 * moving from the agent or finding the file gone clears it.
 */
#include "core/mail/ready_agent.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "core/context/invalidation.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/home/sessions_log.h"
#include "core/home/spool.h"
#include "core/trust/engine_room.h"
#include "core/trust/home_subnet.h"

namespace kiv::mail {
namespace {

std::string own_session_id() {
  if (auto given = os::env_text("FEN_SESSION_ID")) return *std::move(given);
  // Without an id from the environment, the pid and the clock make one: pid 42 at 1000 ns gives
  // sess-42-1000. A clock set before the epoch counts as 0, which keeps a minus sign out.
  const std::chrono::nanoseconds now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("sess-{}-{}", os::own_pid(), std::max<std::int64_t>(now.count(), 0));
}

Result<home::InfoJson> write_record(const Home& home, const EndpointId& id,
                                    const home::Perch& perch,
                                    std::optional<std::string_view> home_subnet) {
  home::InfoJson info{.id = id,
                      .started = std::to_string(os::now_secs()),
                      .pid = os::own_pid(),
                      .session_id = own_session_id(),
                      .type = protocol::EndpointType::Kind::ready_agent};
  // The record of an earlier start is read here, before write_info below puts the new one in
  // place.
  const auto stamped =
      trust::stamp_creation_fields(home, info, home::read_info(perch),
                                   {.subnet = trust::effective_subnet(home, id, home_subnet)});
  if (!stamped) return fail("HOME: {}", stamped.error());
  // Only now: a refused endpoint leaves no folder behind.
  KIV_TRY(with_context("Failed to create perch dir", os::create_directories(perch.dir())));
  KIV_TRY(with_context("Failed to write info.json", home::write_info(perch, info)));
  return info;
}

void note_session_start(const Home& home, const home::Perch& perch, const home::InfoJson& info) {
  // A failed append is dropped, so the session log cannot keep an endpoint from starting.
  std::ignore = home::sessions_log::append(perch, {.ts = os::system_clock().now_rfc3339(),
                                                   .session_id = info.session_id,
                                                   .trigger = home::SessionTrigger::boot,
                                                   .cwd = info.cwd,
                                                   .adapter = info.adapter});
  context::nudge(home, context::EndpointScope{info.id.str(), info.cwd});
}

}  // namespace

Result<ReadyAgent> ReadyAgent::start_homed(const Home& home, const EndpointId& id,
                                           std::optional<std::string_view> home_subnet) {
  if (const auto refusal = trust::reserved_id_refusal(id)) return fail("{}", *refusal);
  const home::Perch perch(home, id);
  // Its adapter, folder and subnet would be lost with it.
  KIV_TRY(home::load_info(perch));
  const home::InfoJson info = KIV_TRY(write_record(home, id, perch, home_subnet));
  const Path marker = perch.ready_file();
  // Left empty because only its existence counts: still_ready asks no more than whether the file
  // is there.
  KIV_TRY(with_context("Failed to write ready marker", os::write_file(marker, "")));
  note_session_start(home, perch, info);

  // With gating off, drain_backlog skips retain_deliverable_held, so this relay hands over spooled
  // notices without checking whether they are still live.
  Relay relay = KIV_TRY(Relay::bind(home, id, {.gates_notices = false}));
  // The relay would pass over a broken spool in silence, for good.
  KIV_TRY(with_context("Failed to drain spool backlog", home::pending_count_non_deferred(perch)));
  return ReadyAgent(marker, std::move(relay));
}

ReadyAgent::ReadyAgent(Path ready_marker, Relay relay)
    : ready_marker_(std::move(ready_marker)), relay_(std::move(relay)) {}

// A plain move does not promise to leave the source path empty. The exchange does, so destroying
// the moved-from agent cannot remove the marker of the one that lives on.
ReadyAgent::ReadyAgent(ReadyAgent&& other) noexcept
    : ready_marker_(std::exchange(other.ready_marker_, {})), relay_(std::move(other.relay_)) {}

bool ReadyAgent::still_ready() {
  // Clearing is one-way: a marker that turns up later at the same path does not make this agent
  // ready again, and its destructor leaves that file alone.
  if (ready_marker_.empty() || !os::exists(ready_marker_)) ready_marker_.clear();
  return !ready_marker_.empty();
}

ReadyAgent::~ReadyAgent() {
  if (!ready_marker_.empty()) std::ignore = os::remove_file(ready_marker_);
}

}  // namespace kiv::mail
