// What this node's own records say of endpoints that no registry need list. It gives a message a
// node to try, and the endpoint listing its unlisted rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/home/home.h"
#include "core/peer/exclusions.h"

namespace kiv::remote {

struct Evidence {
  enum class Kind { knock, access_rule, traffic };  // The strongest first.

  std::string id;
  Kind kind = Kind::traffic;
  std::string detail;  // One line, for people.
  std::optional<std::string> node;

  // As listings name the kind: "recent-traffic".
  std::string_view provenance() const;

  bool operator==(const Evidence&) const = default;
};

// From the access rules, then the contacts of the last 14 days, then our own knocks.
std::vector<Evidence> raw_evidence(const Home& home, std::uint64_t now_ms);

// The strongest for each id, in the order of the ids. One that names no node takes another's.
std::vector<Evidence> merge_evidence(std::vector<Evidence> all);

// The merged evidence of the ids that are neither listed already nor hidden.
std::vector<Evidence> gather_unlisted(const Home& home, const peer::Exclusions::Ids& listed,
                                      const peer::Exclusions& exclusions, std::uint64_t now_ms);

// The node that the evidence names for the id.
std::optional<std::string> route_node_for(std::string_view id, std::vector<Evidence> all);

// "just now", "5m ago", "3h ago", "2d ago".
std::string ago(std::uint64_t age_ms);

}  // namespace kiv::remote
