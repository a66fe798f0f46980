/*
 * Delivers a message to an endpoint on another node and reports its fate. Control runs in stages:
 * find the owner, reach the daemon, dial with a stream, take an operation id, send the request.
 * Once the owner is known, a failure before the request says that nothing was sent, while a
 * failure of the request itself leaves open whether the message arrived. The helpers word these
 * outcomes and add what the state of this node's relay servers explains.
 */
#include "service/remote/wan_send.h"

#include <algorithm>
#include <utility>

#include "core/trust/contacts.h"
#include "service/remote/dial.h"
#include "service/remote/requesters.h"
#include "service/remote/resolve.h"

namespace kiv::remote {
namespace {

using mail::Fate;

mail::Outcome why_no_owner(const ErrorOf<NoRoute>& error) {
  switch (error.kind) {
    // The sender delivers to this node's own endpoints itself.
    case NoRoute::local: return {Fate::not_listening};
    case NoRoute::unknown: return {Fate::unknown};
    case NoRoute::ambiguous: return {Fate::ambiguous, error.text};
    case NoRoute::excluded: return {Fate::excluded};
    case NoRoute::failed: return {Fate::unreached, error.text};
  }
  // A kind without a case would reach this line, which is undefined behaviour, so a new kind needs
  // its own case above.
  std::unreachable();
}

// Until the dial has opened a stream, the owner has nothing of the message.
WanSendOutcome not_sent(std::string text, std::string_view node) {
  return {{Fate::unreached, fmt::format("{} (nothing was sent)", text)}, std::string(node)};
}

// Where this node's relay servers lend it no address that holds, a peer that it reaches only
// through them cannot answer, whatever runs there: that comes first.
std::string own_relay_trouble(const Home& home) {
  auto broker = running_broker(home);
  const auto status = broker ? broker->net_status() : Result<ipc::NetStatusReply>(fail("none"));
  // No daemon, a failed status query and an empty relay list all give an empty text, which callers
  // take as nothing to add.
  if (!status || status->relays.empty()) return {};
  const auto holds = [](const ipc::RelayReport& relay) { return relay.allocation && !relay.doubt; };
  // One relay that holds is enough: with two servers, one in doubt and one sound, the text stays
  // empty.
  if (std::ranges::any_of(status->relays, holds)) return {};
  // No relay holds at this point, so the first one speaks for all, and if it has an allocation,
  // its doubt is set.
  const ipc::RelayReport& relay = status->relays.front();
  const std::string state =
      relay.allocation
          ? fmt::format("this node's allocation on its relay server {} is in doubt ({})",
                        relay.server, relay.doubt.value_or(""))
          : fmt::format("this node has no allocation on its relay server {} ({})", relay.server,
                        relay.failure.value_or("not answered yet"));
  return state + ", so a node that reaches it only through the relay cannot answer";
}

WanSendOutcome no_answer(const Home& home, std::string_view node) {
  std::string trouble = own_relay_trouble(home);
  if (!trouble.empty()) trouble += ". ";
  return {{Fate::unreached,
           fmt::format("{}{} did not answer (nothing was sent). Check that kiv runs there and that "
                       "this machine can reach it: `kiv node status` on each shows its peers.",
                       trouble, node_shown_name(home, node))},
          std::string(node)};
}

// The request may have gone out, so whether the owner has the message is not known.
WanSendOutcome broke_off(const Home& home, std::string_view node, const Error& error) {
  const std::string name = node_shown_name(home, node);
  const std::string what =
      error.kind == ErrorKind::unexpected_eof
          ? fmt::format("this node's daemon closed the connection before {} answered", name)
          : fmt::format("the exchange with {} failed: {}", name, error.text);
  return {{Fate::broken_off, fmt::format("{}; whether it has the message is not known", what)},
          std::string(node)};
}

}  // namespace

WanSendOutcome wan_send(const Home& home, const protocol::Address& target,
                        peer::WanMessage message) {
  const auto node = route_owner(home, target);
  if (!node) return {why_no_owner(node.error())};

  message.target = target.id.str();
  auto broker = running_broker(home);
  if (!broker) return not_sent(broker.error().text, *node);
  auto dialed = dial_node(home, *broker, *node, {.mint_op = true, .open_stream = true});
  // A not_found error is passed on in its own words. Other dial failures are told as a node that
  // did not answer, with any relay trouble in front.
  if (!dialed && dialed.error().kind == ErrorKind::not_found) {
    return not_sent(dialed.error().text, *node);
  }
  if (!dialed) return no_answer(home, *node);
  // Both values are moved into link, so broker and dialed must not be used below.
  PeerLink link{*std::move(broker), *std::move(dialed)};
  const auto op_id = op_id_of(home, link);
  // The stream is open by now, but the request has not been written, so this still counts as
  // nothing sent.
  if (!op_id) return not_sent(op_id.error().text, *node);
  message.op_id = op_id->text;

  const auto fate = request_wan(home, link.broker, link.dialed, message);
  if (!fate) return broke_off(home, *node, fate.error());
  // Silence arrives as a fate, not as an error. Its detail is the relay trouble, or empty when
  // there is none to tell.
  if (*fate == Fate::peer_silent) return {{*fate, own_relay_trouble(home)}, *node};
  if (mail::is_taken(*fate)) {
    trust::note_contact(home, trust::ContactDirection::outbound, target.id, *node, os::now_ms());
  }
  return {{*fate}, *node};
}

}  // namespace kiv::remote
