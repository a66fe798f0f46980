// Reading nftables: the ruleset, the one input chain that the admission may join, and the rules
// that carry a marker. The admission never makes a chain of its own: an accept in a chain of its
// own could be overridden by a later one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "service/firewall/tool_run.h"

namespace kiv::firewall {

// The elements of the "nftables" array of `nft --json --handle list ruleset`.
using Ruleset = std::vector<json::Value>;

Result<Ruleset> nft_snapshot(const HostPaths& host);
// The same, of what the listing printed.
Result<Ruleset> nft_ruleset(std::string_view listing);

struct InputChain {
  std::string table;
  std::string chain;

  bool operator==(const InputChain&) const = default;
};

// The sole unrestricted inet filter base chain hooked at input.
Result<InputChain> nft_input(const Ruleset& ruleset);

// A name that nft takes on a command line unquoted: a letter or "_", then letters, digits or "_".
bool identifier(std::string_view text);

struct NftRule {
  std::string family;  // ip, ip6 or inet
  std::string table;
  std::string chain;
  std::string comment;  // A well-formed marker, of any binder.
  std::uint64_t handle = 0;
  std::uint16_t port = 0;

  bool operator==(const NftRule&) const = default;
};

// Every rule whose comment has the marker prefix, in ruleset order. One that is not exactly a TCP
// destination port match and an accept fails the whole collection, and is left alone.
Result<std::vector<NftRule>> nft_owned(const Ruleset& ruleset);

}  // namespace kiv::firewall
