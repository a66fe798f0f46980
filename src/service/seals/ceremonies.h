// Seal ceremonies: a client asks for a statement to be sealed, or for an authenticator's key to be
// enrolled; the controller of the endpoint's session is shown the statement and answers with a
// code of the subnet (or a security key's signature, or a cancel); the broker judges the answer,
// mints, and gives the one who asked exactly one SealCeremonyReply.
//
// Wrong codes of every ceremony are counted in one ledger of the node, and shut the gate for longer
// after each. A ceremony has no time limit: it lasts until it is answered, cancelled, or one of its
// two connections goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/ipc/seal_messages.h"
#include "service/broker/client.h"
#include "service/broker/kind_table.h"

namespace kiv::seals {

struct EnrollPurpose {
  std::string pubkey_hex;
  std::string backend_kind;
};

// What a security key must sign, pinned when the ceremony opens.
struct Fido2Offer {
  std::string minter;
  std::uint64_t minted_at = 0;
};

struct PendingCeremony {
  std::string endpoint;
  std::string subnet;
  std::string content;  // Of a seal; of an enrollment, the text that the overlay shows.
  std::optional<EnrollPurpose> enroll;  // None for a seal.
  std::optional<Fido2Offer> fido2_offer;
  broker::Conn requester;
  std::uint64_t session_id = 0;
  std::uint64_t controller_conn = 0;

  std::uint64_t requester_conn() const { return requester->id(); }
};

// The ceremonies open now. For any number of threads; it locks only itself.
class Ceremonies {
 public:
  std::uint64_t open(PendingCeremony ceremony);
  std::optional<PendingCeremony> find(std::uint64_t id) const;
  // None when it has already ended.
  std::optional<PendingCeremony> take(std::uint64_t id);
  // Those in which the connection asks or answers.
  std::vector<std::uint64_t> involving(std::uint64_t conn_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, PendingCeremony> pending_;
  std::atomic<std::uint64_t> next_id_ = 1;
};

// "seal-ceremony", "seal-enroll" and "seal-ceremony-code", with a table of ceremonies of their own;
// and the ending, as cancelled, of every ceremony of a connection that unsubscribes or closes.
void add_seal_kinds(broker::KindTable& kinds);

}  // namespace kiv::seals
