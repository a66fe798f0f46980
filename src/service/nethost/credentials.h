// What this node can prove of its subnets, and what a peer's proofs are worth.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/trust/roster.h"
#include "core/trust/subnet_store.h"
#include "link/pairing/seed_proof.h"
#include "link/pairing/seed_transfer.h"

namespace kiv::nethost {

struct SubnetCred {
  std::string name;
  trust::SubnetSeed seed{};
  std::uint64_t epoch = 0;
  std::optional<trust::PreviousSeed> previous;
  std::optional<trust::SubnetSeed> admin_seed;
};

// In the store's order. A subnet whose seed is malformed is left out.
std::vector<SubnetCred> production_membership(const Home& home);

// The subnets in which a peer has shown itself a member.
struct Graded {
  std::set<std::string> proven;     // With this node's current seed.
  std::set<std::string> prev_only;  // With the one before: the peer missed the last rotation.

  bool empty() const { return proven.empty() && prev_only.empty(); }
  std::set<std::string> either_generation() const;
};

// One subnet within one exchange.
class LocalGens {
 public:
  using Proofs = pairing::SeedProofFrame::Proofs;

  // `parties` gives the keys and nonces; its subnet and epoch do not count.
  LocalGens(const SubnetCred& cred, const pairing::SeedProofTranscript& parties);

  // For the current generation and then, if there is one, the previous.
  Proofs outbound(pairing::ProofRole role) const;

  // Adds the subnet to `graded` if the proofs earn that. Those of a revoked peer never do, and the
  // previous seed serves only a peer that the roster lists.
  void grade(const Proofs& proofs, pairing::ProofRole peer_role, trust::RosterStanding standing,
             Graded& graded) const;

  const std::string& subnet() const { return current_.transcript.subnet; }

 private:
  struct GenProof {
    GenProof(pairing::SeedProofTranscript parties, const std::string& subnet,
             const trust::SubnetSeed& seed, std::uint64_t epoch);

    pairing::ProofEntry entry(pairing::ProofRole role) const;
    bool passes(const Proofs& proofs, pairing::ProofRole role) const;

    pairing::SeedProofTranscript transcript;
    pairing::MembershipKey key;
  };

  GenProof current_;
  std::optional<GenProof> previous_;
};

// The member seed, and then any admin seed, of each of these subnets.
std::vector<pairing::SeedPush> seed_pushes(const std::set<std::string>& subnets,
                                           const std::vector<SubnetCred>& creds);

}  // namespace kiv::nethost
