// The request of each family, on a connection that has been dialed. A peer's refusal or silence is
// an Answer without a reply; only the broker's failures are errors. An outcome word that this
// release does not know is the caller's to judge, but for a message's, which is read here.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/home/home.h"
#include "core/mail/fate.h"
#include "core/peer/fork.h"
#include "core/peer/knock.h"
#include "core/peer/presence_probe.h"
#include "core/peer/redeem.h"
#include "core/peer/rest.h"
#include "core/peer/wan_message.h"
#include "service/remote/exchange.h"

namespace kiv::remote {

// The fate that the receiver gives; unconfirmed when it ends the stream without one or gives a word
// that this release does not know, and peer_silent when it says nothing in time. While it is
// silent, the message goes again on any other connection that carries the node meanwhile
// (wan_delivery.cpp); a "duplicate" to that copy is delivered. Once a proven sender's message is
// taken, what that node sends it counts as a reply.
Result<mail::Fate> request_wan(const Home& home, ipc::BrokerClient& broker,
                               const ipc::NetDialed& dialed, const peer::WanMessage& message);

Result<Answer<peer::ForkReply>> request_fork(ipc::BrokerClient& broker, std::uint64_t conn_id,
                                             const peer::ForkRecord& record);
Result<Answer<peer::KnockReply>> request_knock(ipc::BrokerClient& broker, std::uint64_t conn_id,
                                               const peer::KnockRecord& record);
Result<Answer<peer::AnswerReply>> request_answer(ipc::BrokerClient& broker, std::uint64_t conn_id,
                                                 const peer::AnswerRecord& record);
Result<Answer<peer::RedeemReply>> request_redeem(ipc::BrokerClient& broker, std::uint64_t conn_id,
                                                 const peer::RedeemRecord& record);
Result<Answer<peer::PresenceReply>> request_presence(ipc::BrokerClient& broker,
                                                     std::uint64_t conn_id,
                                                     const peer::PresenceRecord& record);

// In these two the peer's silence is an error.

// None when the peer's gate refuses.
Result<std::optional<peer::RestRecord::Reply>> request_rest(
    ipc::BrokerClient& broker, std::uint64_t conn_id, const peer::RestRecord::Request& request,
    ipc::Operation opening);
Result<bool> request_subnet_probe(ipc::BrokerClient& broker, std::uint64_t conn_id,
                                  std::string_view subnet);

}  // namespace kiv::remote
