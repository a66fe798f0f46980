// The node's access policy, identity/trust/access.json: who may use which surface of which
// endpoint.
//
//   auto access = KIV_TRY(AccessStore::lock(home));
//   if (access->revoke(endpoint, node)) KIV_TRY(access.save());
//
// Only a locked store can be saved and an unreadable file cannot be locked, so no change is lost
// and damaged rules are never written over. To ask whether a request may pass, see gate.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/store.h"
#include "base/text/result.h"
#include "core/home/home.h"
#include "core/trust/access_rule.h"
#include "core/trust/modes.h"

namespace kiv::trust {

struct NodeAcl {
  std::vector<AccessRule> rules;
  Modes modes;
};

struct EndpointAcl {
  std::string endpoint;
  std::vector<AccessRule> rules;
  Modes modes;
};

// What a subnet declared when this node joined it, or last refreshed it.
struct CapturedSubnetModes {
  std::string subnet;
  Modes modes;
};

// How older files said that only these nodes may reach the endpoint.
struct AccessEntry {
  std::string endpoint;
  std::vector<std::string> nodes;
};

struct AccessQuery {
  bool local_sender = false;  // Then only rules apply, and no modes.
  std::string_view target;
  std::string_view surface;
  std::string_view sender_node;
  std::vector<std::string> sender_subnets;
  std::optional<std::string_view> sender_endpoint;
  bool from_agent = true;
};

// In the order in which they are asked.
enum class MatchedTier {
  endpoint_rule,
  node_scope_rule,
  endpoint_mode,
  node_mode,
  captured_subnet_mode,
  surface_default_open,  // There was a blanket mode, but it does not reach the surface.
  implicit_open,
};

// As diagnostic lines show it: "NodeMode".
std::string_view tier_name(MatchedTier tier);

struct AccessDecision {
  MatchedTier tier = MatchedTier::implicit_open;
  bool allowed = true;
  std::optional<Subject> subject;  // Of the rule that decided, if one did.
};

struct RuleMutation {
  AccessRule rule;
  std::optional<std::string> endpoint;  // None for the node's own list.
  bool remove = false;                  // Deletes the rule's tuple, whatever it decides.
};

struct MutationAuthority {
  bool engine_room = false;  // The caller acts for the engine room.
  bool admit_node = false;   // The user confirmed that a whole machine may be let in.
};

enum class MutationEffect { added, replaced, removed, unchanged };

enum class MutationRefusalKind {
  node_grant_unconfirmed,
  node_grant_barred,
  node_tier_engine_room_only,
};

using MutationRefusal = ErrorOf<MutationRefusalKind>;

// Why the file could not be read.
struct AccessDegraded {
  Path path;
  std::string reason;

  // "access store unreadable at <path>: <reason>"
  std::string text() const;
};

// Where a store in memory came from. It is not saved with it.
enum class StoreOrigin {
  fresh,   // Made here, or the baseline written for an absent file.
  loaded,  // Read from its file.
  husk,    // Stands in, empty, for a file that could not be read, and is never written.
};

struct AccessStore {
  static constexpr std::uint32_t current_version = 2;

  std::uint32_t version = current_version;
  std::vector<EndpointAcl> endpoints;
  NodeAcl node;
  std::vector<CapturedSubnetModes> captured_subnets;
  std::vector<AccessEntry> entries;  // Empty once loaded.
  // Whether an endpoint may admit a whole node. When unset, only where its posture is open.
  std::optional<bool> endpoints_can_grant_nodes;

  StoreOrigin origin = StoreOrigin::fresh;
  std::optional<AccessDegraded> degraded;  // Only for a husk.

  // Fails with "access store unreadable at <path>: <reason>". An absent file is created empty and
  // announced on standard error, once: if it goes again while this process lives, that is a
  // failure.
  static Result<AccessStore> load_checked(const Home& home);
  // For views: an unreadable store shows as an empty husk, which views name and saving refuses.
  static AccessStore load(const Home& home);
  // The same for a view that must leave no trace: an absent file is not created.
  static AccessStore peek(const Home& home);
  // Waits for other writers, then loads as `load_checked` does.
  static Result<json::Locked<AccessStore>> lock(const Home& home);

  bool is_husk() const { return origin == StoreOrigin::husk; }
  // Refuses a husk with ACCESS_HUSK_UNWRITABLE: writing it would replace every rule of the file
  // that could not be read.
  Result<> writable() const;

  // Turns `entries` into rules.
  void migrate();

  const EndpointAcl* lookup(std::string_view endpoint) const;
  EndpointAcl* lookup(std::string_view endpoint);
  // Adds an empty list when the endpoint has none.
  EndpointAcl& endpoint_mut(std::string_view endpoint);
  // The ids that rules name as senders, repeats included.
  std::vector<std::string> sender_endpoint_rule_ids() const;

  std::optional<Mode> node_surface_mode(std::string_view surface) const {
    return node.modes.named(surface);
  }
  void set_node_surface_mode(std::string_view surface, Mode mode) { node.modes.set(surface, mode); }
  bool clear_node_surface_mode(std::string_view surface) { return node.modes.clear(surface); }

  // A subnet's blanket mode.
  std::optional<Mode> captured_subnet_mode(std::string_view subnet) const;
  void capture_subnet_mode(std::string_view subnet, Mode mode);

  // Within a list, a rule about the sending endpoint beats one about its node, and that one about
  // a subnet; among equals the first wins.
  AccessDecision decide(const AccessQuery& query) const;
  // What the modes alone say, taking in every captured subnet.
  Mode effective_posture(std::string_view endpoint, std::string_view surface) const;
  bool may_grant_node_subject(std::string_view endpoint, std::string_view surface) const;
  // Whether nobody can get through on any surface but those that are on by default.
  bool is_locked(std::string_view endpoint) const;

  // A refusal leaves the store as it was.
  Result<MutationEffect, MutationRefusal> apply_mutation(const RuleMutation& mutation,
                                                         MutationAuthority authority = {});
  // These three say whether they changed anything.
  // Deletes the endpoint's rules that allow the node. It never widens: those that deny it stay.
  bool revoke(std::string_view endpoint, std::string_view node_key);
  // Closes an endpoint that has no mode yet.
  bool restrict_if_unset(std::string_view endpoint);
  // Forgets the endpoint's rules and modes.
  bool open(std::string_view endpoint);
};

Path access_file(const Home& home);

// A new node starts with the empty store, written without a word, so that a store found missing
// later was removed. Leaves a store that is there as it is.
Result<> write_first_access_store(const Home& home);

// A line for each retired surface that the store still names. Every load prints them.
std::vector<std::string> retired_surface_notices(const AccessStore& store);

const json::Shape<NodeAcl>& shape_of(json::For<NodeAcl>);
const json::Shape<EndpointAcl>& shape_of(json::For<EndpointAcl>);
const json::Shape<CapturedSubnetModes>& shape_of(json::For<CapturedSubnetModes>);
const json::Shape<AccessEntry>& shape_of(json::For<AccessEntry>);
const json::Shape<AccessStore>& shape_of(json::For<AccessStore>);

}  // namespace kiv::trust
