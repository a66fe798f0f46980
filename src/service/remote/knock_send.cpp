/*
 * Sends knocks, answers and code redemptions to other nodes, and works out which node a sealed
 * code belongs to. The three senders share one path: reach the node, make one request over the
 * connection, and translate the reply into an outcome kind. A redemption takes two calls, first
 * redeem_route to open the code and find its node, then redeem_send_routed with the secret and
 * node it gave. Failures come back as kinds with a text, for the caller to word.
 */
#include "service/remote/knock_send.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/text/ascii.h"
#include "base/text/split.h"
#include "core/peer/knock.h"
#include "core/peer/redeem.h"
#include "core/peer/snapshots.h"
#include "core/trust/node_key.h"
#include "core/trust/subnet_store.h"
#include "link/pairing/code_seal.h"
#include "service/remote/dial.h"
#include "service/remote/requesters.h"
#include "service/remote/resolve.h"

namespace kiv::remote {
namespace {

using KnockKind = KnockSendOutcome::Kind;

// The target's node, or why the knock goes nowhere.
Result<std::string, ErrorOf<KnockKind>> knock_owner(const Home& home,
                                                    const protocol::Address& target) {
  const auto node = route_owner(home, target);
  if (node) return *node;
  // Each reason keeps a kind of its own. Only ambiguous and failed carry the text along, since the
  // other kinds say enough by themselves.
  switch (node.error().kind) {
    case NoRoute::local: return fail(KnockKind::local, "");
    case NoRoute::unknown: return fail(KnockKind::no_route, "");
    case NoRoute::ambiguous: return fail(KnockKind::ambiguous, "{}", node.error().text);
    case NoRoute::excluded: return fail(KnockKind::excluded, "");
    case NoRoute::failed: return fail(KnockKind::failed, "{}", node.error().text);
  }
  std::unreachable();
}

// A missing reply is split in two by peer_silent. A word that this node does not know counts as
// unconfirmed, so a peer with a different set of words is never taken to have queued the knock.
KnockKind kind_of_reply(const Answer<peer::KnockReply>& answer) {
  namespace outcome = peer::knock_outcome;
  if (!answer.reply) return answer.peer_silent ? KnockKind::peer_silent : KnockKind::unconfirmed;
  const std::string& word = answer.reply->outcome;
  if (word == outcome::queued) return KnockKind::queued;
  if (word == outcome::rate_limited) return KnockKind::rate_limited;
  if (word == outcome::degraded) return KnockKind::degraded;
  return KnockKind::unconfirmed;
}

// One way to read a sealed code: the subnet whose seed opened it, and what was inside.
struct Opening {
  std::string subnet;
  pairing::SealedCode code;
};

// Tries the text against the seeds of each subnet that this node holds and gives at most one
// opening per subnet, sorted by subnet name because they pass through a map.
std::vector<Opening> openings_of(const Home& home, std::string_view text) {
  std::vector<pairing::SealCandidate> candidates;
  for (const auto& record : trust::SubnetStore::load(home).subnets) {
    if (auto seed = record.seed_bytes()) candidates.push_back({record.name.str(), *seed});
    // The previous seed is tried too, under the same label, so a code sealed before the seed
    // changed can still be opened.
    if (auto previous = record.prev_seed_bytes())
      candidates.push_back({record.name.str(), previous->seed});
  }
  std::map<std::string, pairing::SealedCode> by_subnet;
  // try_emplace keeps the first opening of a subnet. If the current and the previous seed both
  // open the text, the second one is dropped.
  for (auto& opened : pairing::open_all_among(candidates, text))
    by_subnet.try_emplace(opened.label, opened.code);
  std::vector<Opening> openings;
  for (auto& [subnet, code] : by_subnet) openings.push_back({subnet, code});
  return openings;
}

}  // namespace

KnockSendOutcome knock_send_remote(const Home& home, const protocol::Address& target,
                                   const KnockToSend& knock) {
  const auto node = knock_owner(home, target);
  if (!node) return {node.error().kind, node.error().text};
  auto link = reach_node(home, *node);
  // From here on the outcome carries the node, even on failure, because the target's owner is
  // known.
  if (!link) return {KnockKind::failed, link.error().text, *node};
  const peer::KnockRecord record{.id = knock.id,
                                 .knocker = knock.knocker,
                                 .target = target.id.str(),
                                 .surfaces = knock.surfaces,
                                 .mutual = knock.mutual,
                                 .as_user = knock.as_user};
  const auto answer = request_knock(link->broker, link->dialed.conn_id, record);
  if (!answer) return {KnockKind::failed, answer.error().text, *node};
  return {.kind = kind_of_reply(*answer), .node = *node};
}

AnswerSendOutcome answer_send_routed(const Home& home, const std::string& knocker_node,
                                     const std::string& knock_id, const std::string& answerer,
                                     bool approved) {
  using Kind = AnswerSendOutcome::Kind;
  namespace outcome = peer::answer_outcome;
  auto link = reach_node(home, knocker_node);
  if (!link) return {Kind::failed, link.error().text, knocker_node};
  const peer::AnswerRecord record{.id = knock_id,
                                  .answerer = answerer,
                                  .outcome = approved ? outcome::approved : outcome::denied};
  const auto answer = request_answer(link->broker, link->dialed.conn_id, record);
  if (!answer) return {Kind::failed, answer.error().text, knocker_node};
  // No reply and an unknown word both end as no_answer, but a silent peer is told apart. In
  // neither case can the caller assume that the answer was applied.
  if (!answer->reply)
    return {answer->peer_silent ? Kind::peer_silent : Kind::no_answer, "", knocker_node};
  const std::string& word = answer->reply->outcome;
  if (word == peer::answer_reply_outcome::applied) return {Kind::applied, "", knocker_node};
  if (word == peer::answer_reply_outcome::ignored) return {Kind::ignored, "", knocker_node};
  return {Kind::no_answer, "", knocker_node};
}

// Opens the code, then looks in each opening's subnet for nodes whose key begins with the short
// prefix inside the code. The first subnet with exactly one match decides the route. Otherwise the
// caller gets the first problem that was met.
RedeemRoute redeem_route(const Home& home, std::string_view code) {
  using Kind = RedeemRoute::Kind;
  if (!pairing::is_sealed_form(code)) return {.kind = Kind::not_sealed};
  const std::vector<Opening> openings = openings_of(home, code);
  if (openings.empty()) return {.kind = Kind::unreadable};

  const peer::Registries registries = peer::load_registry_snapshots(home);
  const auto identity = trust::load_or_create_node_key(home);
  if (!identity) return {.kind = Kind::failed, .text = "node identity: " + identity.error().text};
  const NodeId self = identity->node_id();
  // Holds the first problem while later subnets are tried. If the code opens in "play" and "work",
  // and only "work" has a matching node, the route goes there and the problem from "play" is
  // forgotten. If neither has one, the no_route names "play".
  std::optional<RedeemRoute> pending;
  for (const Opening& opening : openings) {
    const std::string prefix = text::ascii_lower(opening.code.node_short_hex());
    std::vector<NodeId> nodes;
    if (const auto registry = registries.find(opening.subnet); registry != registries.end())
      nodes = resolve_short_node(prefix, registry->second);
    // A code minted here is ours to redeem, whether or not a registry has listed this node yet.
    if (self.str().starts_with(prefix) && std::ranges::find(nodes, self) == nodes.end()) {
      // This can also make a prefix ambiguous: if the registry lists one other node with the same
      // start, adding this one makes two, and the code is not routed.
      nodes.push_back(self);
    }
    if (nodes.size() == 1) {
      const bool here = self == nodes.front();
      return {.kind = here ? Kind::here : Kind::remote,
              .node = nodes.front().str(),
              .secret_hex = opening.code.secret_hex()};
    }
    // A later problem does not replace the first, but the search goes on, since a later subnet may
    // still have a single match.
    if (pending) continue;
    if (nodes.empty()) {
      pending = RedeemRoute{.kind = Kind::no_route, .node = prefix, .subnet = opening.subnet};
    } else {
      // Sorted so that the text lists the keys in the same order each time.
      std::ranges::sort(nodes);
      std::vector<std::string> keys;
      for (const NodeId& node : nodes) keys.push_back(node.str());
      pending = RedeemRoute{
          .kind = Kind::ambiguous,
          .text = fmt::format("{} names {} nodes in {}: {} — this code cannot "
                              "be routed",
                              prefix, nodes.size(), opening.subnet, text::join(keys, ", "))};
    }
  }
  // Always set here: there is at least one opening, and each pass of the loop either returns,
  // stores a problem or finds one already stored.
  return *pending;
}

RedeemSendOutcome redeem_send_routed(const Home& home, const std::string& node,
                                     const std::string& secret_hex, const std::string& redeemer,
                                     bool as_user) {
  using Kind = RedeemSendOutcome::Kind;
  auto link = reach_node(home, node);
  if (!link) return {.kind = Kind::failed, .node = node, .text = link.error().text};
  // The id is made once per call from the clock, such as "redeem-1234" at 1234 ms. The minting
  // node passes it on with the redemption, and a record that arrives twice under one id can get
  // the same answer.
  const peer::RedeemRecord record{.id = fmt::format("redeem-{}", os::now_ms()),
                                  .code = secret_hex,
                                  .redeemer = redeemer,
                                  .as_user = as_user};
  const auto answer = request_redeem(link->broker, link->dialed.conn_id, record);
  if (!answer) return {.kind = Kind::failed, .node = node, .text = answer.error().text};
  const auto& reply = answer->reply;
  if (!reply)
    return {.kind = answer->peer_silent ? Kind::peer_silent : Kind::unconfirmed, .node = node};
  if (reply->is_refusal()) return {.kind = Kind::refused, .node = node};
  // A reply that is neither a refusal nor a grant is unconfirmed, so the caller claims neither.
  // The target and the surfaces are read only after this check.
  if (!reply->is_grant()) return {.kind = Kind::unconfirmed, .node = node};
  return {.kind = Kind::redeemed,
          .node = node,
          .target = *reply->target,
          .granted = reply->granted,
          .admit_node = reply->admit_node,
          .reverse_requested = reply->reverse_requested};
}

}  // namespace kiv::remote
