/*
 * Tells shells who is attached to their endpoint, and tells endpoints when they have been left
 * alone for long. Each pass takes one snapshot and uses it twice: observe_once compares it with
 * what each online shell was last sent and pushes the differences, and plan_away keeps a timer for
 * each endpoint and returns the notices now due. Both carry state from pass to pass, in memory_
 * and away_.
 */
#include "service/shell/attachment_observer.h"

#include <algorithm>

#include "base/os/clock.h"
#include "base/os/output.h"
#include "core/home/perch.h"
#include "core/home/shell_process.h"
#include "core/home/shell_records.h"
#include "core/home/spool.h"
#include "core/protocol/event.h"
#include "service/shell/drive_client.h"
#include "service/shell/frames.h"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;

// 300,000 ms are the 5 minutes that away_text names; change the two together.
constexpr std::uint64_t away_after_ms = 300'000;
// The longest wait between passes. Time running out and shells coming online need a look even when
// no attachment changes.
constexpr auto look_period = 2s;

constexpr std::string_view away_text =
    "Your KIV endpoint has gone 5 minutes without an attached controller or viewer. Proceed in "
    "your current state, but do not assume the user can see your output. For all user-aimed "
    "information, withhold it until a controller or viewer attaches. You will be notified if that "
    "happens.\n\nIf you are actively collaborating with any viewed-and-relevant same-node "
    "endpoints, share said information with them. Avoid instigating unwarranted comms.";
constexpr std::string_view back_text =
    "Someone has attached to your KIV endpoint again. The withholding no longer applies — "
    "user-aimed information can go to the user from here.";

// Counts connections by node, the controller and the viewers alike. Controller "a" with viewers
// "a" and "b" gives a=2, b=1.
std::map<std::string, int> node_counts(const broker::Attachment& attachment) {
  std::map<std::string, int> counts;
  if (attachment.controller_node) ++counts[*attachment.controller_node];
  for (const std::string& node : attachment.viewer_nodes) ++counts[node];
  return counts;
}

bool attached(const broker::Attachment& attachment) {
  return attachment.controlled || attachment.viewers > 0;
}

void push_attach(const Home& home, const ShellRef& shell, const std::string& token,
                 const broker::Attachment& attachment, std::optional<std::string> changed) {
  const std::string frame =
      compose_attach_frame(shell.owner, {
                                            .controlled = attachment.controlled,
                                            .controller_node = attachment.controller_node,
                                            .viewers = attachment.viewers,
                                            .viewer_nodes = attachment.viewer_nodes,
                                            .changed = std::move(changed),
                                        });
  std::ignore = drive_write(home, DriveHub::Kind::attach, shell, token, frame);
}

}  // namespace

// Names a node only when its count alone differs. If "b" joins, the result is "b"; if "a" leaves
// as "b" joins, two differ and the result is none. A viewer that becomes the controller keeps its
// node's count, so that gives none too.
std::optional<std::string> changed_node(const broker::Attachment& before,
                                        const broker::Attachment& now) {
  const auto old_counts = node_counts(before);
  const auto new_counts = node_counts(now);
  std::vector<std::string> changed;
  const auto count_in = [](const auto& counts, const std::string& node) {
    const auto found = counts.find(node);
    return found == counts.end() ? 0 : found->second;
  };
  // Both maps are walked, since a node that left is only in the old one and a newcomer only in the
  // new. A node in both would be listed twice without the search.
  for (const auto* counts : {&old_counts, &new_counts}) {
    for (const auto& [node, _] : *counts) {
      if (count_in(old_counts, node) != count_in(new_counts, node) &&
          std::ranges::find(changed, node) == changed.end()) {
        changed.push_back(node);
      }
    }
  }
  if (changed.size() != 1) return std::nullopt;
  return changed.front();
}

// Looks before it waits, so the first state goes out at once. An edge and a timeout are treated
// alike.
void AttachmentObserver::run(broker::AttachEdge& edge) {
  while (true) {
    pass();
    std::ignore = edge.receive(look_period);
  }
}

void AttachmentObserver::pass() {
  const AttachmentSnapshot snapshot = snapshot_();
  observe_once(snapshot);
  for (const auto& [notice, endpoint] : plan_away(os::now_ms(), snapshot)) {
    deliver_away_notice(home_, notice, endpoint);
  }
}

// Returns the number of pushes. The memory is rebuilt from the shells met in this pass, so one
// that was offline or had no token is forgotten and gets the full state when it returns.
std::size_t AttachmentObserver::observe_once(const AttachmentSnapshot& snapshot) {
  std::map<std::pair<std::string, std::string>, Seen> seen;
  std::size_t pushes = 0;
  for (const auto& [endpoint, attachment] : snapshot) {
    const auto owner = PerchName::parse(endpoint);
    if (!owner) continue;
    for (const home::ShellInstance& each : home::list_shells(home_, *owner)) {
      const home::Perch perch = home::Perch::of_shell(home_, *owner, each.id);
      if (!home::is_shell_online(perch, each.info)) continue;
      auto token = read_link_token(perch);
      if (!token) continue;
      const auto key = std::pair(endpoint, each.id.str());
      const auto remembered = memory_.find(key);
      // A new token is treated like a new shell: it is sent the whole state, with no changed node,
      // even if the attachment is the same.
      if (remembered == memory_.end() || remembered->second.token != *token) {
        push_attach(home_, {*owner, each.id}, *token, attachment, std::nullopt);
        ++pushes;
      } else if (remembered->second.attachment != attachment) {
        push_attach(home_, {*owner, each.id}, *token, attachment,
                    changed_node(remembered->second.attachment, attachment));
        ++pushes;
      }
      seen.emplace(key, Seen{*std::move(token), attachment});
    }
  }
  memory_ = std::move(seen);
  return pushes;
}

std::vector<std::pair<AwayNotice, std::string>> AttachmentObserver::plan_away(
    std::uint64_t now_ms, const AttachmentSnapshot& snapshot) {
  // An endpoint that leaves the snapshot loses its timer. If it comes back, it starts anew and
  // gets no "back" notice for an earlier absence.
  std::erase_if(away_, [&](const auto& entry) { return !snapshot.contains(entry.first); });
  std::vector<std::pair<AwayNotice, std::string>> notices;
  for (const auto& [endpoint, attachment] : snapshot) {
    Away& state = away_[endpoint];
    if (attached(attachment)) {
      state.unattached_since.reset();
      // Only an endpoint that was told it is alone is told of the return; shorter gaps pass in
      // silence.
      if (state.away) {
        state.away = false;
        notices.emplace_back(AwayNotice::back, endpoint);
      }
      continue;
    }
    if (!state.unattached_since) state.unattached_since = now_ms;
    // A clock that was set back counts as no time gone, where the unsigned subtraction would wrap
    // to a huge value. Unattached since 1,000,000, the notice is due at 1,300,000 and not at
    // 1,299,999.
    const std::uint64_t gone =
        now_ms > *state.unattached_since ? now_ms - *state.unattached_since : 0;
    if (!state.away && gone >= away_after_ms) {
      state.away = true;
      notices.emplace_back(AwayNotice::away, endpoint);
    }
  }
  return notices;
}

// plan_away has already noted the change of state, so a notice is tried once, and a spool failure
// is only reported.
void deliver_away_notice(const Home& home, AwayNotice notice, std::string_view endpoint) {
  const std::string_view kind = notice == AwayNotice::away ? "away" : "return";
  const auto id = PerchName::parse(endpoint);
  if (!id) return;
  const std::string event = protocol::compose_typed_event(
      "notify", {{"from", "kiv"}}, notice == AwayNotice::away ? away_text : back_text);
  const auto spooled = home::spool_message(home::Perch(home, *id), "kiv", event,
                                           {.window = home::DeliveryWindow::active_only});
  if (spooled) {
    os::report("ATTACH_NOTICE:{}: {} notice spooled", endpoint, kind);
  } else {
    os::report("ATTACH_NOTICE_FAIL:{}: {} notice not spooled ({})", endpoint, kind,
               spooled.error());
  }
}

}  // namespace kiv::shell
