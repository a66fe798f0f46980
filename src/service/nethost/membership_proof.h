// How a connection is admitted: on its first stream the two nodes show each other, subnet by
// subnet, that they hold the same seed, and then bring each other up to date.
//
//   dialer                                  acceptor
//   a nonce, its subnets              →
//                                     ←     a nonce, those of them that it holds too
//   proofs for each of those          →
//                                     ←     proofs for each of those
//   the rosters of what was proved    ⇄
//   the seeds that the other missed   ⇄
//
// A side that has been shown no valid proof stops before the rosters.
#pragma once

#include <string_view>

#include "link/transport/connection.h"
#include "service/nethost/credentials.h"

namespace kiv::nethost {

enum class DialStage { quic_connect, alpn, seed_proof_send, seed_proof_recv, roster_exchange };

// As events show it: "quic-connect".
std::string_view stage_name(DialStage stage);

// Its kind is how far the dial had come.
using DialError = ErrorOf<DialStage>;

struct Prover {
  Home home;
  protocol::PublicKey key;
  json::Value address;  // For its own rows; may be null.
};

// Never gives an empty Graded. Once the peer has proved something, only the deadline can fail it.
Result<Graded, DialError> prove_membership(const Prover& self,
                                           const transport::Connection& connection,
                                           pairing::ProofRole role, os::Deadline deadline);

}  // namespace kiv::nethost
