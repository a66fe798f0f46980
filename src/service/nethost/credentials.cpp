/*
 * Loads this node's subnet seeds, proves membership with them in one exchange, grades the proofs
 * that a peer shows, and packs seeds for sending. Each LocalGens binds its keys to the exchange's
 * transcript at construction; outbound and grade only read them, so either may run first. Grades
 * add up in a Graded that the caller owns and can pass from one subnet to the next.
 */
#include "service/nethost/credentials.h"

#include <algorithm>
#include <utility>

namespace kiv::nethost {

using pairing::ProofRole;
using trust::RosterStanding;

std::vector<SubnetCred> production_membership(const Home& home) {
  const auto store = trust::SubnetStore::load(home);
  std::vector<SubnetCred> creds;
  for (const trust::SubnetRecord& record : store.subnets) {
    const auto seed = record.seed_bytes();
    if (!seed) continue;
    creds.push_back({.name = record.name.str(),
                     .seed = *seed,
                     .epoch = record.epoch,
                     .previous = record.prev_seed_bytes(),
                     .admin_seed = record.admin_seed_bytes()});
  }
  return creds;
}

std::set<std::string> Graded::either_generation() const {
  std::set<std::string> subnets = proven;
  subnets.insert(prev_only.begin(), prev_only.end());
  return subnets;
}

LocalGens::GenProof::GenProof(pairing::SeedProofTranscript parties, const std::string& subnet,
                              const trust::SubnetSeed& seed, std::uint64_t epoch)
    : transcript(std::move(parties)), key(pairing::MembershipKey::derive(seed, subnet, epoch)) {
  // Overwrites whatever the caller's transcript held, so one set of parties can serve many subnets
  // and both generations. Tags depend on this being done first.
  transcript.subnet = subnet;
  transcript.epoch = epoch;
}

pairing::ProofEntry LocalGens::GenProof::entry(ProofRole role) const {
  return {transcript.epoch, transcript.tag(key, role)};
}

bool LocalGens::GenProof::passes(const Proofs& proofs, ProofRole role) const {
  return std::ranges::any_of(proofs.entries, [&](const pairing::ProofEntry& shown) {
    // A tag is checked only against the epoch it claims: given entries for epochs 7 and 6, the
    // proof for 6 skips the first and verifies the second.
    return shown.epoch == transcript.epoch && transcript.verify(key, role, shown.tag);
  });
}

LocalGens::LocalGens(const SubnetCred& cred, const pairing::SeedProofTranscript& parties)
    : current_(parties, cred.name, cred.seed, cred.epoch) {
  if (cred.previous) {
    previous_ = GenProof(parties, cred.name, cred.previous->seed, cred.previous->epoch);
  }
}

LocalGens::Proofs LocalGens::outbound(ProofRole role) const {
  Proofs proofs{{current_.entry(role)}};
  if (previous_) proofs.entries.push_back(previous_->entry(role));
  return proofs;
}

void LocalGens::grade(const Proofs& proofs, ProofRole peer_role, RosterStanding standing,
                      Graded& graded) const {
  if (standing == RosterStanding::tombstoned) return;
  // Current goes first, so a peer that passes with both seeds lands in proven alone.
  if (current_.passes(proofs, peer_role)) {
    graded.proven.insert(subnet());
  } else if (standing == RosterStanding::member && previous_ &&
             previous_->passes(proofs, peer_role)) {
    graded.prev_only.insert(subnet());
  }
}

std::vector<pairing::SeedPush> seed_pushes(const std::set<std::string>& subnets,
                                           const std::vector<SubnetCred>& creds) {
  std::vector<pairing::SeedPush> pushes;
  for (const std::string& name : subnets) {
    const auto cred = std::ranges::find(creds, name, &SubnetCred::name);
    // A name without a credential is skipped, not an error.
    if (cred == creds.end()) continue;
    const auto push = [&](std::string_view prefix, ByteView seed) {
      // An admin seed travels under the member seed's epoch, told apart by the prefix on its name.
      // The previous seed is not sent.
      pushes.push_back({std::string(prefix) + name, std::string(seed.chars()), cred->epoch});
    };
    push("", cred->seed);
    if (cred->admin_seed) push(pairing::admin_seed_prefix, *cred->admin_seed);
  }
  return pushes;
}

}  // namespace kiv::nethost
