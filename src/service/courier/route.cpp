#include <utility>

#include "base/os/output.h"
#include "core/home/info.h"
#include "core/home/liveness.h"
#include "core/mail/deliver.h"
#include "link/ipc/daemon_control.h"
#include "service/courier/letter.h"
#include "service/remote/resolve.h"
#include "service/remote/wan_send.h"
#include "service/roads/roads.h"

namespace kiv::courier {
namespace {

using home::DeliveryWindow;
using hosting::InjectWhen;
using mail::Fate;

// Only a verdict of this node's carries the seal.
Verdict accepted(Fate fate, const Letter& letter) {
  return {.fate = fate, .target = letter.target.str(), .seal = letter.seal_token};
}

Verdict refused(Fate fate, const Letter& letter, std::string detail = {}) {
  return {.fate = fate, .target = letter.target.str(), .detail = std::move(detail)};
}

roads::Parcel parcel_of(const SendRequest& request, const Letter& letter,
                        const SendContext& context) {
  return {.to = letter.target,
          .from = letter.from,
          .body = letter.event,
          .parsed = letter.parsed ? &*letter.parsed : nullptr,
          .spool = {.window = request.window, .ephemeral = request.ephemeral},
          .when = request.native == Native::no ? InjectWhen::idle : InjectWhen::native,
          .broker = context.broker,
          .unaddressed = context.unaddressed};
}

// Into the target's hosted session, or nowhere.
Verdict force_native(const Home& home, const SendRequest& request, const Letter& letter,
                     const SendContext& context) {
  if (letter.event.empty()) return refused(Fate::not_typed, letter, "empty message (leg=empty) —");
  if (!context.broker && !ipc::is_running(home)) {
    return refused(Fate::not_typed, letter,
                   "daemon not running — no broker to inject through (leg=cli-gate-no-daemon);");
  }
  const auto fate =
      roads::deliver(home, roads::typed_or_nothing, parcel_of(request, letter, context));
  // Handed to the session, which types it now, or once the person at its keyboard ends their line.
  if (fate && (*fate == Fate::typed || *fate == Fate::spooled)) return accepted(*fate, letter);
  return refused(Fate::not_typed, letter, why_not_typed(fate.value_or(Fate::not_hosted)));
}

// A target that named a node has the owner's key in its place: "lab:bob@<key>", never
// "bob@laptop@<key>", which no command would take back.
Verdict verdict_on(remote::WanSendOutcome sent, const protocol::Address& address,
                   const PerchName& target) {
  Verdict verdict{.fate = sent.outcome.fate,
                  .target = target.str(),
                  .node = std::move(sent.node),
                  .detail = std::move(sent.outcome.detail)};
  if (mail::is_taken(verdict.fate) && address.node) {
    verdict.target =
        address.subnet ? fmt::format("{}:{}", *address.subnet, address.id) : address.id.str();
  }
  return verdict;
}

// The target has no perch here.
Verdict beyond_this_node(const Home& home, const SendRequest& request, const Letter& letter) {
  if (request.window == DeliveryWindow::active_only) {
    return refused(Fate::not_listening, letter, "active-only stays local-only");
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
  // Asked of every send that waits: the record kept since it last changed is parsed again only
  // then, and one that cannot be parsed whole is read as it stands.
  const home::Perch perch(home, target);
  const auto info = home::read_info_again(perch);
  if (info ? home::is_alive(*info) : home::is_perch_alive(perch)) return;
  const auto node = remote::live_namesake_node(home, target);
  if (!node) return;
  os::eprintln(
      "NOTE: '{0}' on this node is not running, so the message waits for it here; an endpoint "
      "named '{0}' is online on {1} (`kiv send {0}@{1}` reaches that one)",
      target, *node);
}

}  // namespace

bool goes_to_another_node(const Home& home, const SendRequest& request, const Letter& letter,
                          const SendContext& context) {
  return request.native != Native::forced && !letter.event.empty() && !context.here &&
         !mail::is_reachable(home, letter.target);
}

Verdict route(const Home& home, const SendRequest& request, const Letter& letter,
              const SendContext& context) {
  if (request.native == Native::forced) return force_native(home, request, letter, context);
  if (letter.event.empty()) return refused(Fate::empty, letter);
  // It would wait in the spool for good, and hold up what came after it.
  if (letter.event.size() > hosting::max_typed_event_bytes &&
      hosting::is_kiv_hosted_no_relay(home, letter.target)) {
    Verdict verdict = refused(Fate::too_large, letter);
    verdict.size = letter.event.size();
    return verdict;
  }
  if (!context.here && !mail::is_reachable(home, letter.target)) {
    return beyond_this_node(home, request, letter);
  }

  const auto fate = roads::deliver(home, context.order, parcel_of(request, letter, context));
  if (!fate) return refused(Fate::failed, letter, fmt::format("{}", fate.error()));
  if (*fate == Fate::spooled || *fate == Fate::spooled_idle_only || *fate == Fate::deferred) {
    tell_of_live_namesake(home, letter.target);
  }
  return accepted(*fate, letter);
}

}  // namespace kiv::courier
