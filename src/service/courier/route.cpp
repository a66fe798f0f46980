#include <utility>

#include "core/home/markers.h"
#include "core/mail/deliver.h"
#include "link/ipc/daemon_control.h"
#include "service/courier/letter.h"
#include "service/hosting/hosted_delivery.h"
#include "service/remote/wan_send.h"

namespace kiv::courier {
namespace {

using home::DeliveryWindow;
using hosting::HostedInjectOutcome;
using Kind = Verdict::Kind;

// Only a verdict of this node's carries the seal.
Verdict accepted(std::string_view word, const Letter& letter) {
  std::string line = fmt::format("{}:{}", word, letter.target);
  if (letter.seal_token) line += " seal=" + *letter.seal_token;
  return {Kind::accepted, std::move(line)};
}

HostedInjectOutcome inject(const Home& home, const Letter& letter, Native native) {
  const auto when = native == Native::no ? hosting::InjectWhen::idle : hosting::InjectWhen::native;
  return hosting::try_kiv_hosted_inject(home, letter.target, letter.from, letter.event, when);
}

// Into the target's hosted session, or nowhere.
Verdict force_native(const Home& home, const Letter& letter) {
  const auto undelivered = [&](std::string_view why) {
    return Verdict{
        Kind::not_delivered,
        fmt::format("FORCE_NATIVE_UNDELIVERED:{}: {} --force-native is binary-or-nothing "
                    "(not spooled)",
                    letter.target, why)};
  };
  if (letter.event.empty()) return undelivered("empty message (leg=empty) —");
  if (!ipc::is_running(home)) {
    return undelivered(
        "daemon not running — no broker to inject through (leg=cli-gate-no-daemon);");
  }
  switch (inject(home, letter, Native::forced)) {
    case HostedInjectOutcome::delivered: return accepted("SENT", letter);
    case HostedInjectOutcome::endpoint_active:
      return undelivered(
          "broker spooled — endpoint is ACTIVE (mid-turn, no idle inject window) "
          "(leg=broker-spooled-active);");
    case HostedInjectOutcome::no_translation:
      return undelivered(
          "broker spooled — no working translation binary (idle but faulted/absent, or no hosted "
          "session) (leg=broker-spooled-no-binary);");
    case HostedInjectOutcome::too_large:
      return undelivered("the message is too large to be typed into a session (leg=too-large);");
    case HostedInjectOutcome::not_hosted: break;
  }
  return undelivered(
      "not a broker-hosted controllable endpoint, or the broker was unreachable "
      "(leg=cli-gate-not-hosted);");
}

bool typed_into_session(const Home& home, const SendRequest& request, const Letter& letter) {
  const bool may_wake =
      request.window != DeliveryWindow::active_only || request.native == Native::preferred;
  // Most targets are not hosted, and the files say so without a round trip to the daemon.
  return may_wake && !letter.event.empty() &&
         hosting::is_kiv_hosted_no_relay(home, letter.target) && ipc::is_running(home) &&
         inject(home, letter, request.native) == HostedInjectOutcome::delivered;
}

// The target may have fallen idle since it was asked, with this message too late for that edge.
bool drained_at_once(const Home& home, const Letter& letter) {
  return home::is_idle_at(home.resolve_perch_path(letter.target)) && ipc::is_running(home) &&
         hosting::drain_idle_spool(home, letter.target, hosting::OfferingNotes::to_log)
             .has_delivered(letter.event);
}

Verdict after_spooling(const Home& home, const SendRequest& request, const Letter& letter) {
  if (request.window == DeliveryWindow::active_only) return accepted("DEFERRED", letter);
  if (drained_at_once(home, letter)) return accepted("SENT", letter);
  const bool idle_only = request.window == DeliveryWindow::idle_only;
  return accepted(idle_only ? "QUEUED(idle-only)" : "QUEUED", letter);
}

// A target that named a node has the owner's key in its place: "lab:bob@<key>", never
// "bob@laptop@<key>", which no command would take back.
Verdict verdict_on(const remote::WanSendOutcome& outcome, const protocol::Address& address,
                   const PerchName& target) {
  using Wan = remote::WanSendOutcome::Kind;
  const auto line = [&](Kind kind, std::string_view form) {
    return Verdict{kind, fmt::format(fmt::runtime(form), target, outcome.node, outcome.text)};
  };
  switch (outcome.kind) {
    case Wan::sent: {
      const std::string owner =
          address.subnet ? fmt::format("{}:{}", *address.subnet, address.id) : address.id.str();
      const std::string typed = address.node ? owner : target.str();
      return {Kind::accepted,
              outcome.text == peer::wan_outcome::delivered
                  ? fmt::format("SENT(WAN):{}@{}", typed, outcome.node)
                  : fmt::format("SENT(WAN):{}@{} ({})", typed, outcome.node, outcome.text)};
    }
    case Wan::refused:
      return line(Kind::not_delivered,
                  "WAN_REFUSED:{0}@{1} — the receiver denied the message (access gate)");
    case Wan::no_perch:
      return line(Kind::no_perch,
                  "WAN_NO_PERCH:{0} — no perch on {1} (stale route? the endpoint may have moved or "
                  "stopped)");
    case Wan::unconfirmed:
      return line(Kind::not_delivered,
                  "WAN_UNCONFIRMED:{0}@{1} — delivery not confirmed (peer did not ack; it may be "
                  "offline or on an old version)");
    case Wan::peer_silent:
      return line(Kind::not_delivered,
                  "WAN_PEER_SILENT:{0}@{1} - the node accepted the message and never answered "
                  "within the reply budget; delivery is NOT confirmed (that node may be wedged or "
                  "overloaded)");
    case Wan::ambiguous: return line(Kind::not_delivered, "AMBIGUOUS:{0} — {2}");
    case Wan::no_route: return line(Kind::no_perch, "NO_PERCH:{0} is not listening");
    case Wan::unknown:
      return line(Kind::no_perch,
                  "NO_PERCH:{0}: nothing by that name exists, here or on any node in view "
                  "(nothing was sent)");
    case Wan::excluded:
      return line(Kind::not_delivered,
                  "EXCLUDED:{0} — this node holds evidence of {0}, but your own visibility "
                  "settings exclude it here; nothing is missing at the far end");
    case Wan::failed: return line(Kind::not_delivered, "WAN_FAIL:{0} — {2}");
  }
  std::unreachable();
}

// The target has no perch here.
Verdict beyond_this_node(const Home& home, const SendRequest& request, const Letter& letter) {
  if (request.window == DeliveryWindow::active_only) {
    return {
        Kind::no_perch,
        fmt::format("NO_PERCH:{} is not listening (active-only stays local-only)", letter.target)};
  }
  peer::WanMessage message{.from = letter.from,
                           .body = letter.event,
                           .sender_origin = letter.caller.origin ? "agent" : "user"};
  if (letter.caller.proven) message.sender_proven = letter.caller.proven->str();
  return verdict_on(remote::wan_send(home, request.target, std::move(message)), request.target,
                    letter.target);
}

}  // namespace

Verdict route(const Home& home, const SendRequest& request, const Letter& letter) {
  if (request.native == Native::forced) return force_native(home, letter);
  // It would wait in the spool for good, and hold up what came after it.
  if (letter.event.size() > hosting::max_typed_event_bytes &&
      hosting::is_kiv_hosted_no_relay(home, letter.target)) {
    return {Kind::not_delivered,
            fmt::format("TOO_LARGE:{}: a message of {} bytes cannot be typed into a session (at "
                        "most {}) (nothing was sent)",
                        letter.target, letter.event.size(), hosting::max_typed_event_bytes)};
  }
  if (typed_into_session(home, request, letter)) return accepted("SENT", letter);

  const auto outcome =
      mail::send_windowed(home, letter.target, letter.from, letter.event,
                          {.window = request.window, .ephemeral = request.ephemeral});
  if (!outcome) {
    return {Kind::not_delivered,
            fmt::format("SEND_FAIL:{}: {} (nothing was sent)", letter.target, outcome.error())};
  }
  switch (*outcome) {
    case mail::SendOutcome::delivered: return accepted("SENT", letter);
    case mail::SendOutcome::spooled: return after_spooling(home, request, letter);
    case mail::SendOutcome::no_perch: return beyond_this_node(home, request, letter);
    case mail::SendOutcome::empty: break;
  }
  return {Kind::not_delivered,
          fmt::format("EMPTY_MSG: refusing to send empty message to {}", letter.target)};
}

}  // namespace kiv::courier
