#include <utility>

#include "core/mail/deliver.h"
#include "link/ipc/daemon_control.h"
#include "service/courier/letter.h"
#include "service/hosting/local_delivery.h"
#include "service/remote/wan_send.h"

namespace kiv::courier {
namespace {

using home::DeliveryWindow;
using hosting::HostedInjectOutcome;
using hosting::InjectWhen;
using Kind = Verdict::Kind;

// Only a verdict of this node's carries the seal.
Verdict accepted(std::string_view word, const Letter& letter) {
  std::string line = fmt::format("{}:{}", word, letter.target);
  if (letter.seal_token) line += " seal=" + *letter.seal_token;
  return {Kind::accepted, std::move(line)};
}

hosting::Parcel parcel_of(const SendRequest& request, const Letter& letter) {
  return {.to = letter.target,
          .from = letter.from,
          .body = letter.event,
          .spool = {.window = request.window, .ephemeral = request.ephemeral},
          .when = request.native == Native::no ? InjectWhen::idle : InjectWhen::native};
}

// Into the target's hosted session, or nowhere.
Verdict force_native(const Home& home, const SendRequest& request, const Letter& letter) {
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
  const auto handed =
      hosting::hand_over(home, hosting::typed_or_nothing, parcel_of(request, letter));
  switch (handed ? handed->typed : HostedInjectOutcome::not_hosted) {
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

Verdict after_spooling(const SendRequest& request, const Letter& letter) {
  if (request.window == DeliveryWindow::active_only) return accepted("DEFERRED", letter);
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
  if (request.native == Native::forced) return force_native(home, request, letter);
  if (letter.event.empty()) {
    return {Kind::not_delivered,
            fmt::format("EMPTY_MSG: refusing to send empty message to {}", letter.target)};
  }
  // It would wait in the spool for good, and hold up what came after it.
  if (letter.event.size() > hosting::max_typed_event_bytes &&
      hosting::is_kiv_hosted_no_relay(home, letter.target)) {
    return {Kind::not_delivered,
            fmt::format("TOO_LARGE:{}: a message of {} bytes cannot be typed into a session (at "
                        "most {}) (nothing was sent)",
                        letter.target, letter.event.size(), hosting::max_typed_event_bytes)};
  }
  if (!mail::is_reachable(home, letter.target)) return beyond_this_node(home, request, letter);

  const auto handed = hosting::hand_over(home, hosting::sent_here, parcel_of(request, letter));
  if (!handed) {
    return {Kind::not_delivered,
            fmt::format("SEND_FAIL:{}: {} (nothing was sent)", letter.target, handed.error())};
  }
  switch (handed->fate) {
    case hosting::Fate::spooled: return after_spooling(request, letter);
    case hosting::Fate::typed:
    case hosting::Fate::listened:
    case hosting::Fate::drained:
    case hosting::Fate::duplicate:
    case hosting::Fate::not_taken: break;
  }
  return accepted("SENT", letter);
}

}  // namespace kiv::courier
