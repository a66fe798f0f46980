// What this node does with the knocks, answers and invite codes that peers send it. The peer is
// the node that the connection proved, never one that a record claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/home/home.h"
#include "core/peer/knock.h"
#include "core/peer/redeem.h"

namespace kiv::remote {

// Files the knock in this node's inbox. Gives the reply's word: "queued", "rate_limited" or
// "degraded".
std::string record_inbound_knock(const Home& home, const peer::KnockRecord& record,
                                 const NodeId& peer);

// Records the answer to a knock that this node sent, and opens the way back that the knocker
// asked for. None when the stores could not be read or written.
std::optional<peer::AnswerReply> serve_one_answer(const Home& home,
                                                  const peer::AnswerRecord& record,
                                                  const NodeId& peer);

// None when the stores could not be read or written, or refused a rule.
std::optional<peer::RedeemReply> serve_one_redeem(const Home& home,
                                                  const peer::RedeemRecord& record,
                                                  const NodeId& peer, std::uint64_t now_ms);

}  // namespace kiv::remote
