// A rule can be written right and still not give what was meant, because some access takes two
// surfaces or two records. These find such a case after a change and word its notice; they decide
// nothing and write nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/home/home.h"
#include "core/trust/access_store.h"
#include "core/trust/roster.h"
#include "core/trust/subnet_store.h"

namespace kiv::cli {

bool node_still_sees_endpoint(const Home& home, const trust::AccessStore& store,
                              std::string_view endpoint, std::string_view node);

// Who may now fork the endpoint and cannot find it.
struct BlindMachine {
  std::string node;
};
struct BlindMembers {
  std::string subnet;
  std::vector<std::string> blind;
  std::size_t members = 0;
};
using ForkDiscoverGap = std::variant<BlindMachine, BlindMembers>;

std::optional<ForkDiscoverGap> fork_without_discover(const Home& home,
                                                     const trust::AccessStore& store,
                                                     std::string_view endpoint,
                                                     const trust::AccessRule& rule);
std::string fork_without_discover_line(const ForkDiscoverGap& gap, std::string_view endpoint);

// Why a rule that lets a subject find the engine room does not, on its own, show it to them.
struct EmptyWhitelist {};
struct NotNamed {
  std::string node;
};
struct PostureWithholds {};
using ErDiscoverConjunction = std::variant<EmptyWhitelist, NotNamed, PostureWithholds>;

std::optional<ErDiscoverConjunction> classify_er_discover_conjunction(
    const trust::AccessRule& rule, const std::vector<std::string>& advertised, bool offline);
std::string er_discover_conjunction_notice(const ErDiscoverConjunction& answer, bool offline);

// After a change that closed an endpoint, while the node can still find it.
std::string discover_unchanged_line(std::string_view endpoint);

}  // namespace kiv::cli
