// Which nodes belong to which subnets: identity/roster.json. Every member holds a copy, and the
// copies converge as peers exchange them. A removal is a tombstone beside the row, so that a stale
// copy cannot bring the node back.
//
// Rows come from peers, so their keys and subnets are any text, and are compared byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "core/trust/stored.h"

namespace kiv::trust {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;                   // May be empty.
  std::string machine_id;              // May be empty.
  std::optional<json::Value> address;  // As in the PeerAddrStore.
  std::string last_seen;               // Decimal Unix seconds.
  std::uint64_t lease_epoch = 0;       // Its node's, when that wrote the row.

  bool operator==(const RosterEntry&) const = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;  // Unix seconds or milliseconds: relayed, never compared.

  bool operator==(const Tombstone&) const = default;
};

enum class RosterMerge { appended, replaced, kept };
enum class RosterStanding { member, tombstoned, unlisted };

// At most one row and one tombstone for each node in each subnet, in the order they came.
struct RosterStore : Stored<RosterStore> {
  static json::Store file(const Home& home);
  static constexpr bool keeps_what_it_read = true;

  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  // The row, tombstoned or not; null when there is none.
  const RosterEntry* find(std::string_view subnet, std::string_view node) const;
  // A tombstone wins over a row.
  RosterStanding standing(std::string_view subnet, std::string_view node) const;
  bool is_member(std::string_view subnet, std::string_view node) const;
  bool is_member_any(std::string_view node) const;
  bool is_tombstoned(std::string_view subnet, std::string_view node) const;

  // The rows and tombstones of one subnet.
  RosterStore roster_for(std::string_view subnet) const;
  // The highest lease epoch in any of the node's rows; 0 when it has none.
  std::uint64_t self_lease_ceiling(std::string_view node) const;

  // For a peer's row, which replaces only one with a lower lease epoch.
  RosterMerge merge_entry(RosterEntry entry);
  // For this node's own row, which replaces any.
  void upsert_self(RosterEntry entry);

  // The first stamp stays.
  void tombstone(std::string_view subnet, std::string_view node, std::string_view stamp);
  bool clear_tombstone(std::string_view subnet, std::string_view node);
};

// Reads the file afresh.
RosterStanding roster_standing(const Home& home, std::string_view subnet, std::string_view node);

const json::Shape<RosterEntry>& shape_of(json::For<RosterEntry>);
const json::Shape<Tombstone>& shape_of(json::For<Tombstone>);
const json::Shape<RosterStore>& shape_of(json::For<RosterStore>);

}  // namespace kiv::trust
