// How any process asks for the project index to be refreshed: it drops a small file, which the
// index writer picks up. A lost one is made up for by the writer's periodic pass.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/json/fwd.h"
#include "core/home/home.h"

namespace kiv::context {

// A project branch may have moved.
struct GlobalScope {
  bool operator==(const GlobalScope&) const = default;
};

// The endpoint's entry is out of date, and with it what is remembered of this directory.
struct EndpointScope {
  std::string id;
  std::optional<std::string> cwd;

  bool operator==(const EndpointScope&) const = default;
};

using InvalScope = std::variant<GlobalScope, EndpointScope>;
const json::Tagged<InvalScope>& shape_of(json::For<InvalScope>);

Path invalidations_dir(const Home& home);

// Never waits for the writer, and ignores failure.
void nudge(const Home& home, const InvalScope& scope);

// The rest is the writer's side.

bool pending_at(const Path& directory);
// Removes every file. One that does not parse yields nothing.
std::vector<InvalScope> drain_at(const Path& directory);

struct Coalesced {
  std::set<std::string> endpoints;
  std::set<std::string> cwds;
  bool global = false;

  bool operator==(const Coalesced&) const = default;
};

Coalesced coalesce(const std::vector<InvalScope>& scopes);

}  // namespace kiv::context
