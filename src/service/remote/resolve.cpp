/*
 * Turns an address into the node that a request should go to. resolve_owner weighs the address
 * against the registry snapshots and this node's visibility settings, and gives an Owner or the
 * kind of Miss. route_owner asks it first and turns to this node's own records on not_found alone,
 * so an ambiguity in the registries is reported and never settled by old evidence. Snapshots are
 * loaded anew in each resolving call, so two calls in a row may see different registries. Labels
 * are compared as they stand in the rows and escaped when they are put into text for people.
 */
#include "service/remote/resolve.h"

#include <algorithm>

#include "base/text/ascii.h"
#include "base/text/quote.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/mail/deliver.h"
#include "core/peer/exclusions.h"
#include "core/peer/node_labels.h"
#include "core/peer/node_names.h"
#include "core/peer/snapshots.h"
#include "core/trust/gate.h"
#include "core/trust/host_label.h"
#include "core/trust/node_key.h"
#include "core/trust/roster.h"
#include "service/remote/evidence.h"

namespace kiv::remote {
namespace {

using peer::Ambiguity;
using peer::Resolution;

// The first row of the node that has a label wins, in the order of the registries. A row without
// one is passed over, so a node unlabelled in one subnet can still take its label from another.
std::optional<std::string> label_of(const NodeId& node, const peer::Registries& registries) {
  for (const auto& [subnet, registry] : registries) {
    for (const auto& [id, rows] : registry.by_id) {
      for (const peer::Instance& row : rows) {
        if (row.node == node && row.node_label) return row.node_label;
      }
    }
  }
  return std::nullopt;
}

// A label is the peer's own text.
std::string shown_name(const NodeId& node, const std::optional<std::string>& label) {
  return text::escape_controls(label.value_or(std::string(node.short_form())));
}

// Takes the list by value because it is rewritten in place: "bob" with desk and bbbbbbbb gives
// "bob@desk, bob@bbbbbbbb".
std::string choices(std::string_view id, std::vector<std::string> qualifiers) {
  for (std::string& qualifier : qualifiers) qualifier = fmt::format("{}@{}", id, qualifier);
  return text::join(qualifiers, ", ");
}

// A request for "bob@laptop" must not go to a bob who once wrote from another machine.
std::vector<Evidence> evidence_for(const Home& home, const protocol::Address& target) {
  std::vector<Evidence> all = raw_evidence(home, os::now_ms());
  // Without a node qualifier the rows of every id are handed back; route_node_for is given the id
  // to choose by.
  if (!target.node) return all;
  std::erase_if(all, [&](const Evidence& row) {
    // A row that knows no node is dropped too, since nothing shows that it came from the machine
    // named.
    return row.id != target.id.str() || !row.node ||
           !peer::node_qualifier_names(*row.node, peer::resolve_node_label(home, *row.node),
                                       *target.node);
  });
  return all;
}

// Our own records know nothing of subnets: "lab:bob" must not reach a bob outside lab.
bool is_in_named_subnet(const Home& home, const protocol::Address& target, std::string_view node) {
  return !target.subnet ||
         trust::roster_standing(home, target.subnet->str(), node) == trust::RosterStanding::member;
}

// This node is in the subnet, and its settings do not hide the endpoint there: the endpoint is
// asked about as one of this node's, to whose perches the defaults apply.
bool shows_here(const Home& home, const SubnetName& subnet, const PerchName& id) {
  const auto subnets = trust::SubnetStore::load(home);
  // A subnet that this node does not hold ends the question before any visibility setting is read.
  if (subnets.find(subnet.str()) == nullptr) return false;
  const peer::Exclusions exclusions(trust::VisibilityStore::load(home), subnets, std::nullopt);
  return !exclusions.in_subnet(subnet.str(), id.str());
}

// The order decides which reason is told: an endpoint that the settings exclude is reported so
// even if evidence for it exists, and local comes last because it needs a node to compare. The
// kind carries the whole answer, so the texts are empty.
Result<std::string, ErrorOf<NoRoute>> unlisted_owner(const Home& home,
                                                     const protocol::Address& target) {
  if (peer::Exclusions::load(home).anywhere(target.id)) return fail(NoRoute::excluded, "");
  auto node = route_node_for(target.id, evidence_for(home, target));
  if (!node || !is_in_named_subnet(home, target, *node)) return fail(NoRoute::unknown, "");
  // With no key of its own, this node compares equal to nothing, and the node found is returned.
  if (trust::local_node_hex(home) == *node) return fail(NoRoute::local, "");
  return *std::move(node);
}

}  // namespace

Result<std::string, ErrorOf<NoRoute>> route_owner(const Home& home,
                                                  const protocol::Address& target) {
  const OwnerResult owner = resolve_owner(home, target);
  if (owner) return owner->instance.node.str();
  switch (owner.error().kind) {
    case Miss::not_found: return unlisted_owner(home, target);
    case Miss::local: return fail(NoRoute::local, "");
    case Miss::ambiguous: return fail(NoRoute::ambiguous, "{}", owner.error().text);
    case Miss::failed: return fail(NoRoute::failed, "{}", owner.error().text);
  }
  // Each Miss has its own return above. A new value needs a case there, because reaching this line
  // is undefined behaviour.
  std::unreachable();
}

bool names_this_node(const Home& home, const protocol::Address& target) {
  // A bare "bob" is false even when bob has a perch here, since it does not say which bob is
  // meant.
  if (!target.is_qualified()) return false;
  if (target.node) {
    const auto own = trust::local_node_hex(home);
    // Here the endpoint needs no perch: "carol@" and this node's key is true for an unknown carol,
    // so that a miss is told here and not sought elsewhere.
    if (!own || !peer::node_qualifier_names(*own, trust::os_hostname(), *target.node)) return false;
  } else if (!mail::is_reachable(home, target.id)) {
    return false;
  }
  return !target.subnet || shows_here(home, *target.subnet, target.id);
}

OwnerResult resolve_owner(const Home& home, const protocol::Address& target) {
  const auto identity = trust::load_or_create_node_key(home);
  if (!identity) return fail(Miss::failed, "node identity: {}", identity.error());
  const NodeId own = identity->node_id();

  const peer::Registries registries = peer::load_registry_snapshots(home);
  const auto exclusions = peer::Exclusions::load(home);
  // Hidden rows are filtered during resolution, not after it, so a hidden one can neither be found
  // nor make the address ambiguous.
  Resolution resolution = peer::resolve_across_visible(
      registries, target, own, [&](const SubnetName& subnet, const PerchName& id) {
        return exclusions.in_subnet(subnet, id);
      });
  if (const auto* ambiguity = std::get_if<Ambiguity>(&resolution)) {
    return fail(Miss::ambiguous, "{}", render_refusal(target.id, *ambiguity, registries));
  }
  auto* found = std::get_if<Resolution::Found>(&resolution);
  if (!found) return fail(Miss::not_found, "no node in view holds {}", target.id);
  // Copied before the instance is moved out below, since the label is looked up after that move.
  const NodeId node = found->instance.node;
  // A name held both here and elsewhere resolves to this node when it is bare, and so ends as
  // local; "me@" and the other node's digits reaches the other.
  if (node == own) return fail(Miss::local, "{} is on this node", target.id);
  return Owner{target.id, std::move(found->instance), shown_name(node, label_of(node, registries))};
}

OwnerResult resolve_owner(const Home& home, std::string_view target) {
  const auto address = protocol::Address::parse(target);
  if (!address) return fail(Miss::failed, "bad address: {}", address.error());
  return resolve_owner(home, *address);
}

std::string node_shown_name(const Home& home, std::string_view node) {
  const auto labels = peer::known_node_label_map(home);
  // The key is lowered before the lookup, so its case in the caller's text does not matter. A
  // label of blanks counts as none.
  const auto label = labels.find(text::ascii_lower(node));
  if (label == labels.end() || text::is_blank(label->second)) return peer::key_prefix(node) + "…";
  return text::escape_controls(label->second);
}

std::optional<std::string> live_namesake_node(const Home& home, const PerchName& id) {
  const peer::Registries registries = peer::load_registry_snapshots(home);
  // Asked of every send that waits, which mostly finds no row of the name: the node's own key is
  // read only for one that it finds.
  std::optional<std::optional<NodeId>> own;
  for (const auto& [subnet, registry] : registries) {
    const auto rows = registry.by_id.find(id);
    if (rows == registry.by_id.end()) continue;
    for (const peer::Instance& row : rows->second) {
      if (!row.is_live()) continue;
      // The outer optional says whether the key has been read, the inner one whether there is a
      // key. Without a key, any live row counts as another node's.
      if (!own) own = trust::local_node_hex(home);
      if (*own != row.node) {
        // One node in gives one qualifier out, so front() has an element.
        return node_qualifiers(std::span(&row.node, 1), registries).front();
      }
    }
  }
  return std::nullopt;
}

// The result has one entry per node, in the same order. Labels desk, twin and TWIN give desk,
// bbbbbbbb and cccccccc: twins that differ in case alone would both match "@twin", so both fall
// back to the key.
std::vector<std::string> node_qualifiers(std::span<const NodeId> nodes,
                                         const peer::Registries& registries) {
  std::vector<std::string> qualifiers;
  for (const NodeId& node : nodes) {
    auto label = label_of(node, registries);
    const auto shares_it = [&](const NodeId& other) {
      // A node is not held against itself, or it would lose its own label.
      const auto theirs = other == node ? std::nullopt : label_of(other, registries);
      return theirs && text::equals_ignoring_ascii_case(*theirs, *label);
    };
    // The test of label comes first because shares_it dereferences it.
    if (label && std::ranges::any_of(nodes, shares_it)) label.reset();
    qualifiers.push_back(shown_name(node, label));
  }
  return qualifiers;
}

std::string render_refusal(std::string_view id, const Ambiguity& ambiguity,
                           const peer::Registries& registries) {
  // ManyMatches already carries text to write after "@", while ManyNodes carries keys that must
  // first be made into qualifiers.
  if (const auto* matches = std::get_if<Ambiguity::ManyMatches>(&ambiguity)) {
    return fmt::format("'@{}' matches several nodes — pick one: {}", matches->qualifier,
                       choices(id, matches->nodes));
  }
  const std::vector<NodeId>& nodes = std::get<Ambiguity::ManyNodes>(ambiguity).nodes;
  return fmt::format("several nodes hold '{}' — pick one: {}", id,
                     choices(id, node_qualifiers(nodes, registries)));
}

std::vector<NodeId> resolve_short_node(std::string_view prefix,
                                       const peer::SubnetRegistry& registry) {
  std::vector<NodeId> nodes;
  const auto consider = [&](const NodeId& node) {
    if (node.str().starts_with(prefix) && std::ranges::count(nodes, node) == 0) {
      nodes.push_back(node);
    }
  };
  // Labels and rows are both searched, as a node may stand in one and not the other. A node met
  // twice is kept once, and an empty prefix matches them all.
  for (const auto& [node, label] : registry.node_labels) consider(node);
  for (const auto& [id, rows] : registry.by_id) {
    for (const peer::Instance& row : rows) consider(row.node);
  }
  return nodes;
}

}  // namespace kiv::remote
