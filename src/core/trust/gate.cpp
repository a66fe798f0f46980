/*
 * Decides whether a request may reach its target. Both public checks and local delivery end in
 * `check`, which asks in a fixed order: the engine room's own lock, then whether this is a reply,
 * then the access store. Whether the sender is this node or a peer is settled beforehand and
 * steers the query, the verdict and what happens when the store cannot be read. Local delivery
 * also works out whether it is a reply, and notes the sender's message once admitted, so that an
 * answer can get back.
 */
#include "core/trust/gate.h"

#include "base/os/file.h"
#include "base/os/output.h"
#include "core/trust/access_store.h"
#include "core/trust/engine_room.h"
#include "core/trust/node_key.h"
#include "core/trust/recent_outbound.h"
#include "core/trust/roster.h"
#include "core/trust/subnet_store.h"

namespace kiv::trust {
namespace {

enum class From { this_node, peer };

// By its name, or by a link to its perch.
bool is_engine_room(const Home& home, const PerchName& target) {
  if (target == engine_room_id) return true;
  // An empty target stands for the node itself and has no perch to compare.
  if (target.empty()) return false;
  // Most nodes have none, and a look costs less than following each part of the path.
  const home::Perch perch = engine_room_perch(home);
  if (!os::exists(perch.dir())) return false;
  const Result<Path> room = os::canonical(perch.dir());
  // A perch "bob" that links to the engine room's directory resolves to the same path and gets the
  // same lock, which comparing names would miss. `room` is tested first so that two paths that
  // both fail to resolve cannot count as a match.
  return room && room == os::canonical(home::Perch(home, target).dir());
}

std::string sender_label(const GateRequest& request, From from) {
  if (from == From::peer) return std::string(request.sender_node);
  return fmt::format("{} on this node", request.sender.value_or("a sender"));
}

// Attaching is exempt, as it is how the engine room comes online.
bool engine_room_answers(const Home& home, const GateRequest& request, From from) {
  if (request.surface == surface::rc_attach || request.surface == surface::rc_view) return true;
  // Tested before the reply, so while the engine room is offline even an answer to its own message
  // is refused.
  if (posture_now(home) == EngineRoomPosture::offline) {
    os::report(
        "ENGINE_ROOM_OFFLINE refusing {} from {}: no controller is attached, so the engine room "
        "answers nothing — attach it with `kiv rc engine-room` at this machine. The harness is "
        "unaffected.",
        request.surface, sender_label(request, from));
    return false;
  }
  if (!request.is_reply) {
    os::report(
        "ENGINE_ROOM_INBOUND_LOCKED refusing {} from {}: the engine room answers only replies to "
        "its own outbound.",
        request.surface, sender_label(request, from));
  }
  // True does not admit the request yet; it lets `check` go on to its next step.
  return request.is_reply;
}

// Replies never get here, as `check` admits them before it opens the store.
GateVerdict verdict_without_store(const GateRequest& request, From from, const Error& degraded) {
  if (from == From::this_node) {
    os::report(
        "ACCESS_STORE_DEGRADED_LOCAL admitting {} to {}: {} — LOCAL TIER ENFORCEMENT SUSPENDED: "
        "any own-node rules are NOT being applied while the store is unreadable. This line prints "
        "on every admitted local delivery under a degraded store. Inspect or repair the file, or "
        "move it aside to start from an empty store on purpose.",
        request.surface, request.target, degraded);
    return GateVerdict::admit_local;
  }
  os::report(
      "ACCESS_STORE_DEGRADED refusing {0} to {1} from {2}: {3} — repair or re-mint the store (`kiv "
      "endpoint access open {1}`); replies to this endpoint's own outbound still pass",
      request.surface, request.target, request.sender_node, degraded);
  return GateVerdict::refused;
}

// A request without an origin counts as coming from an agent, since an absent value is not equal
// to "user".
AccessQuery query_for(const Home& home, const GateRequest& request, From from) {
  AccessQuery query{.local_sender = from == From::this_node,
                    .target = request.target,
                    .surface = request.surface,
                    .sender_node = request.sender_node,
                    .sender_endpoint = request.sender,
                    .from_agent = request.origin != "user"};
  // Only a peer's subnets are looked up, which spares a local delivery the reading of two more
  // stores.
  if (from == From::peer) {
    query.sender_subnets =
        subnets_of(RosterStore::load(home), SubnetStore::load(home), request.sender_node);
  }
  return query;
}

// The order matters. The engine room comes first, or a reply would get past its offline state;
// replies come before the store, so that a damaged one cannot cut off answers to messages already
// sent.
GateVerdict check(const Home& home, const GateRequest& request, From from) {
  if (is_engine_room(home, request.target) && !engine_room_answers(home, request, from)) {
    return GateVerdict::refused;
  }
  if (request.is_reply) return GateVerdict::admit_reply;

  const Result<AccessStore> store = AccessStore::load_checked(home);
  if (!store) return verdict_without_store(request, from, store.error());

  const AccessDecision decision = store->decide(query_for(home, request, from));
  if (!decision.allowed) {
    os::report("ACCESS_REFUSED {} to {} from {} (tier {})", request.surface, request.target,
               request.sender_node, tier_name(decision.tier));
    return GateVerdict::refused;
  }
  // A subject is there when a rule decided. Without one the request got in by a mode or by
  // default, and the verdict then depends on where it came from.
  if (decision.subject) {
    return decision.subject->kind == Subject::Kind::subnet_wildcard ? GateVerdict::admit_subnet_rule
                                                                    : GateVerdict::admit_rule;
  }
  return from == From::this_node ? GateVerdict::admit_local : GateVerdict::admit_posture;
}

// A node without a key goes by the empty text.
NodeId own_node(const Home& home) { return local_node_hex(home).value_or(NodeId()); }

}  // namespace

GateVerdict access_check_with_sender(const Home& home, const GateRequest& request) {
  // The sender counts as local when its node id equals ours, byte for byte.
  return check(home, request, own_node(home) == request.sender_node ? From::this_node : From::peer);
}

GateVerdict access_check(const Home& home, const PerchName& target, std::string_view sender_node,
                         std::string_view surface) {
  // The fields left out keep their defaults, so such a request is never taken for a reply, names
  // no sending endpoint and counts as an agent's.
  return access_check_with_sender(
      home, {.target = target, .sender_node = sender_node, .surface = surface});
}

GateVerdict admit_local_delivery(const Home& home, const PerchName& target,
                                 std::string_view surface, std::optional<std::string_view> sender,
                                 const os::Clock& clock) {
  const NodeId node = own_node(home);
  // The reply is classified before this delivery is noted below, so the delivery cannot count as a
  // reply because of its own note.
  const GateRequest request{.target = target,
                            .sender_node = node,
                            .surface = surface,
                            .is_reply = classify_inbound(home, target, node, clock.now_ms()),
                            .sender = sender};
  const GateVerdict verdict = check(home, request, From::this_node);
  // The note goes under the sender, not the target: when alice writes to bob, it is alice who may
  // be answered. A refused message leaves no note and so opens no way back.
  if (sender && verdict != GateVerdict::refused) note_outbound(home, *sender, node, clock.now_ms());
  return verdict;
}

std::optional<NodeId> local_node_hex(const Home& home) {
  const std::optional<protocol::Identity> identity = load_existing_node_key(home);
  return identity ? std::optional(identity->node_id()) : std::nullopt;
}

std::vector<std::string> subnets_of(const RosterStore& roster, const SubnetStore& subnets,
                                    std::string_view node) {
  // Starts from the subnets that this node knows, so one that only the roster mentions is not in
  // the result.
  std::vector<std::string> names = subnets.names();
  std::erase_if(names, [&](const std::string& name) { return !roster.is_member(name, node); });
  return names;
}

}  // namespace kiv::trust
