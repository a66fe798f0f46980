// The subnets that this node belongs to, with their seeds: identity/subnet.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/clock.h"
#include "core/trust/modes.h"
#include "core/trust/stored.h"
#include "core/trust/subnet_seed.h"

namespace kiv::trust {

// A mode that a peer declared for a subnet and that this node has not adopted.
struct DeclaredSeen {
  Mode mode = Mode::open;
  std::uint64_t seen_ms = 0;

  bool operator==(const DeclaredSeen&) const = default;
};

struct PreviousSeed {
  SubnetSeed seed{};
  std::uint64_t epoch = 0;

  bool operator==(const PreviousSeed&) const = default;
};

struct SubnetRecord {
  SubnetName name;
  std::string seed_hex;
  std::uint64_t epoch = 0;  // The generation of the seed, counted from 1.
  // The seed before the last rotation, by which a peer that missed it is still known.
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> admin_seed_hex;
  std::optional<Mode> mode;  // What the subnet declares for its members.
  std::optional<DeclaredSeen> declared_seen;
  std::optional<std::string> user;  // Free text, only ever carried.
  std::string created;              // Decimal Unix seconds.
  bool hide_new_endpoints = false;

  // None also for a text that is no seed.
  std::optional<SubnetSeed> seed_bytes() const;
  std::optional<PreviousSeed> prev_seed_bytes() const;
  std::optional<SubnetSeed> admin_seed_bytes() const;

  bool operator==(const SubnetRecord&) const = default;
};

// What a member hands to a node that joins.
struct JoinedSubnet {
  SubnetName name;
  SubnetSeed seed{};
  std::uint64_t epoch = 0;
  std::optional<SubnetSeed> admin_seed;
  std::optional<Mode> mode;
};

struct SubnetStore : Stored<SubnetStore> {
  static json::Store file(const Home& home);
  static constexpr bool keeps_what_it_read = true;

  std::vector<SubnetRecord> subnets;  // In the order they were added.

  // Null when the node does not hold it.
  const SubnetRecord* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // Both fail with already_exists when the name is taken.
  Result<SubnetRecord> create_subnet(const SubnetName& name, std::optional<Mode> mode,
                                     const os::Clock& clock);
  Result<SubnetRecord> add_joined(const JoinedSubnet& joined, const os::Clock& clock);

  bool remove(std::string_view name);

  // The rest fail with not_found for a subnet that the node does not hold. A bool says whether the
  // record changed.

  // Begins the next generation with a fresh seed, and with this admin seed if one is given.
  Result<SubnetRecord> rotate_seed(std::string_view name,
                                   const std::optional<SubnetSeed>& admin_seed);
  // Takes a peer's seed if it is of a later generation.
  Result<bool> adopt_rotation(std::string_view name, const SubnetSeed& seed, std::uint64_t epoch);
  // Takes a peer's admin seed unless it is of an earlier generation.
  Result<bool> adopt_admin_rotation(std::string_view name, const SubnetSeed& admin_seed,
                                    std::uint64_t epoch);

  // Remembers a declaration that differs from the record's mode; one that agrees clears the note.
  Result<bool> note_declared_seen(std::string_view name, Mode declared, std::uint64_t seen_ms);
  // Makes the noted mode the record's own. None when there is no note.
  Result<std::optional<Mode>> adopt_declared_seen(std::string_view name);
};

const json::Shape<DeclaredSeen>& shape_of(json::For<DeclaredSeen>);
const json::Shape<SubnetRecord>& shape_of(json::For<SubnetRecord>);
const json::Shape<SubnetStore>& shape_of(json::For<SubnetStore>);

}  // namespace kiv::trust
