// The roads of knocks and invite codes between nodes: a knock to the node that holds its target, an
// answer back to the knocker's node, and a code to the node that minted it. Nothing is printed.
#pragma once

#include <string>
#include <vector>

#include "core/home/home.h"
#include "core/protocol/address.h"
#include "core/trust/surface.h"

namespace kiv::remote {

struct KnockSendOutcome {
  enum class Kind {
    // The target's node was asked; `node` is its key.
    queued,
    rate_limited,
    degraded,  // It could not read or write its inbox.
    unconfirmed,
    peer_silent,
    // Nothing was sent.
    local,
    ambiguous,  // With a text.
    no_route,
    excluded,  // By this node's own visibility settings.
    failed,    // With a text.
  };

  Kind kind;
  std::string text;
  std::string node;
};

struct KnockToSend {
  std::string id;
  std::string knocker;
  trust::Surfaces surfaces;
  bool mutual = false;
  bool as_user = false;
};

// Returns before touching the daemon when the target is on this node, or nowhere.
KnockSendOutcome knock_send_remote(const Home& home, const protocol::Address& target,
                                   const KnockToSend& knock);

struct AnswerSendOutcome {
  enum class Kind { applied, ignored, no_answer, peer_silent, failed };

  Kind kind;
  std::string text;  // Of a failure.
  std::string node;
};

// Tells the knocker's node how its knock was answered. The caller knows that node is another.
AnswerSendOutcome answer_send_routed(const Home& home, const std::string& knocker_node,
                                     const std::string& knock_id, const std::string& answerer,
                                     bool approved);

struct RedeemRoute {
  enum class Kind {
    not_sealed,
    here,        // With the opened secret.
    remote,      // With the minting node and the opened secret.
    unreadable,  // No seed of this node opens it.
    no_route,    // With the subnet and the key's start, which no node there has.
    ambiguous,   // With a text.
    failed,      // With a text.
  };

  Kind kind;
  std::string node;
  std::string secret_hex;  // A credential: it goes nowhere but into the redemption.
  std::string subnet;
  std::string text;
};

// Reads the subnet store, the snapshots and the node key, and asks no daemon.
RedeemRoute redeem_route(const Home& home, std::string_view code);

struct RedeemSendOutcome {
  enum class Kind { redeemed, refused, unconfirmed, peer_silent, failed };

  Kind kind;
  std::string node;
  std::string text;  // Of a failure.
  // Of a redemption.
  std::string target;
  trust::Surfaces granted;
  bool admit_node = false;
  bool reverse_requested = false;
};

// `redeemer` is the presenting endpoint, or empty for the humans at this machine.
RedeemSendOutcome redeem_send_routed(const Home& home, const std::string& node,
                                     const std::string& secret_hex, const std::string& redeemer,
                                     bool as_user);

}  // namespace kiv::remote
