#include <utility>

#include "base/json/names.h"
#include "base/os/output.h"
#include "core/home/liveness.h"
#include "core/mail/deliver.h"
#include "link/ipc/daemon_control.h"
#include "service/courier/letter.h"
#include "service/hosting/local_delivery.h"
#include "service/remote/resolve.h"
#include "service/remote/wan_send.h"

namespace kiv::courier {
namespace {

using home::DeliveryWindow;
using hosting::HostedInjectOutcome;
using hosting::InjectWhen;
using Word = Verdict::Word;

// Only a verdict of this node's carries the seal.
Verdict accepted(Word word, const Letter& letter) {
  return {.word = word, .target = letter.target.str(), .seal = letter.seal_token};
}

Verdict refused(Word word, const Letter& letter, std::string detail = {}) {
  return {.word = word, .target = letter.target.str(), .detail = std::move(detail)};
}

hosting::Parcel parcel_of(const SendRequest& request, const Letter& letter) {
  return {.to = letter.target,
          .from = letter.from,
          .body = letter.event,
          .spool = {.window = request.window, .ephemeral = request.ephemeral},
          .when = request.native == Native::no ? InjectWhen::idle : InjectWhen::native,
          .typist = request.typist,
          .unaddressed = request.unaddressed};
}

std::string_view why_not_typed(HostedInjectOutcome outcome) {
  switch (outcome) {
    case HostedInjectOutcome::delivered: break;
    case HostedInjectOutcome::endpoint_active:
      return "broker spooled — endpoint is ACTIVE (mid-turn, no idle inject window) "
             "(leg=broker-spooled-active);";
    case HostedInjectOutcome::no_translation:
      return "broker spooled — no working translation binary (idle but faulted/absent, or no "
             "hosted session) (leg=broker-spooled-no-binary);";
    case HostedInjectOutcome::too_large:
      return "the message is too large to be typed into a session (leg=too-large);";
    case HostedInjectOutcome::not_hosted: break;
  }
  return "not a broker-hosted controllable endpoint, or the broker was unreachable "
         "(leg=cli-gate-not-hosted);";
}

// Into the target's hosted session, or nowhere.
Verdict force_native(const Home& home, const SendRequest& request, const Letter& letter) {
  if (letter.event.empty()) return refused(Word::not_typed, letter, "empty message (leg=empty) —");
  if (!request.typist && !ipc::is_running(home)) {
    return refused(Word::not_typed, letter,
                   "daemon not running — no broker to inject through (leg=cli-gate-no-daemon);");
  }
  const auto handed =
      hosting::hand_over(home, hosting::typed_or_nothing, parcel_of(request, letter));
  const auto outcome = handed ? handed->typed : HostedInjectOutcome::not_hosted;
  if (outcome == HostedInjectOutcome::delivered) return accepted(Word::sent, letter);
  return refused(Word::not_typed, letter, std::string(why_not_typed(outcome)));
}

// A target that named a node has the owner's key in its place: "lab:bob@<key>", never
// "bob@laptop@<key>", which no command would take back.
Verdict verdict_on(remote::WanSendOutcome sent, const protocol::Address& address,
                   const PerchName& target) {
  using mail::Fate;
  Verdict verdict{.word = Word::wan_fail,
                  .target = target.str(),
                  .node = std::move(sent.node),
                  .detail = std::move(sent.outcome.detail)};
  switch (sent.outcome.fate) {
    case Fate::delivered:
    case Fate::spooled:
    case Fate::duplicate:
      verdict.word = Word::sent_wan;
      // "delivered" is what a send is; the others are said.
      if (sent.outcome.fate != Fate::delivered) verdict.detail = json::name_of(sent.outcome.fate);
      if (address.node) {
        verdict.target =
            address.subnet ? fmt::format("{}:{}", *address.subnet, address.id) : address.id.str();
      }
      break;
    case Fate::refused: verdict.word = Word::wan_refused; break;
    case Fate::no_perch: verdict.word = Word::wan_no_perch; break;
    case Fate::peer_silent: verdict.word = Word::wan_peer_silent; break;
    case Fate::ambiguous: verdict.word = Word::ambiguous; break;
    case Fate::not_listening: verdict.word = Word::not_listening; break;
    case Fate::unknown: verdict.word = Word::unknown; break;
    case Fate::excluded: verdict.word = Word::excluded; break;
    case Fate::unreached: verdict.word = Word::wan_fail; break;
    default: verdict.word = Word::wan_unconfirmed; break;
  }
  return verdict;
}

// The target has no perch here.
Verdict beyond_this_node(const Home& home, const SendRequest& request, const Letter& letter) {
  if (request.window == DeliveryWindow::active_only) {
    return refused(Word::not_listening_active_only, letter);
  }
  peer::WanMessage message{.from = letter.from,
                           .body = letter.event,
                           .sender_origin = letter.caller.origin ? "agent" : "user"};
  if (letter.caller.proven) message.sender_proven = letter.caller.proven->str();
  return verdict_on(remote::wan_send(home, request.target, std::move(message)), request.target,
                    letter.target);
}

// A message that waits for an endpoint of this node may have been meant for one of the same name
// that runs on a peer.
void tell_of_live_namesake(const Home& home, const PerchName& target) {
  if (home::is_perch_alive(home::Perch(home, target))) return;
  const auto node = remote::live_namesake_node(home, target);
  if (!node) return;
  os::eprintln(
      "NOTE: '{0}' on this node is not running, so the message waits for it here; an endpoint "
      "named '{0}' is online on {1} (`kiv send {0}@{1}` reaches that one)",
      target, *node);
}

}  // namespace

Word word_of_spooling(DeliveryWindow window) {
  switch (window) {
    case DeliveryWindow::active_only: return Word::deferred;
    case DeliveryWindow::idle_only: return Word::queued_idle_only;
    case DeliveryWindow::anytime: break;
  }
  return Word::queued;
}

Verdict route(const Home& home, const SendRequest& request, const Letter& letter) {
  if (request.native == Native::forced) return force_native(home, request, letter);
  if (letter.event.empty()) return refused(Word::empty, letter);
  // It would wait in the spool for good, and hold up what came after it.
  if (letter.event.size() > hosting::max_typed_event_bytes &&
      hosting::is_kiv_hosted_no_relay(home, letter.target)) {
    Verdict verdict = refused(Word::too_large, letter);
    verdict.size = letter.event.size();
    return verdict;
  }
  if (!mail::is_reachable(home, letter.target)) return beyond_this_node(home, request, letter);

  const auto handed = hosting::hand_over(home, request.roads, parcel_of(request, letter));
  if (!handed) return refused(Word::send_fail, letter, fmt::format("{}", handed.error()));
  if (handed->fate == hosting::Fate::spooled) {
    tell_of_live_namesake(home, letter.target);
    return accepted(word_of_spooling(request.window), letter);
  }
  return accepted(Word::sent, letter);
}

}  // namespace kiv::courier
