/*
 * Turns typed records into questions for another node and reads the typed replies. Each function
 * encodes its record as a line, names its purpose in words and passes both to ask over a
 * connection that the caller has already dialled. Fork, knock, answer, redeem and presence return
 * the whole Answer, so their callers can see that a peer stayed silent. Rest requests and serve
 * probes go through ask_insisting, which makes silence an error.
 */
#include "service/remote/requesters.h"

#include "core/peer/serve_probe.h"

namespace kiv::remote {
namespace {

using peer::encode_line;
using peer::RestRecord;
using peer::ServeProbeRecord;

// Leaves three outcomes: an error, a reply, or an empty optional when the peer was not silent and
// yet gave no reply. Silence becomes timed_out, so callers must not take an empty optional for a
// timeout.
template <class Family>
Result<std::optional<typename Family::Reply>> ask_insisting(ipc::BrokerClient& broker,
                                                            std::uint64_t conn_id,
                                                            const Question& question) {
  auto answer = KIV_TRY(ask<typename Family::Reply, Family>(broker, conn_id, question));
  if (!answer.peer_silent) return std::move(answer.reply);
  return fail(ErrorKind::timed_out,
              "the node accepted the request and never answered within the reply budget");
}

}  // namespace

Result<Answer<peer::ForkReply>> request_fork(ipc::BrokerClient& broker, std::uint64_t conn_id,
                                             const peer::ForkRecord& record) {
  // Silence is no error on this path: the call succeeds with peer_silent set, and the caller must
  // look at it before relying on a reply.
  return ask<peer::ForkReply>(broker, conn_id, {"a cross-node fork request", encode_line(record)});
}

Result<Answer<peer::KnockReply>> request_knock(ipc::BrokerClient& broker, std::uint64_t conn_id,
                                               const peer::KnockRecord& record) {
  return ask<peer::KnockReply>(broker, conn_id, {"a cross-node knock", encode_line(record)});
}

Result<Answer<peer::AnswerReply>> request_answer(ipc::BrokerClient& broker, std::uint64_t conn_id,
                                                 const peer::AnswerRecord& record) {
  return ask<peer::AnswerReply>(broker, conn_id,
                                {"a cross-node answer receipt", encode_line(record)});
}

Result<Answer<peer::RedeemReply>> request_redeem(ipc::BrokerClient& broker, std::uint64_t conn_id,
                                                 const peer::RedeemRecord& record) {
  return ask<peer::RedeemReply>(broker, conn_id,
                                {"a cross-node code redemption", encode_line(record)});
}

Result<Answer<peer::PresenceReply>> request_presence(ipc::BrokerClient& broker,
                                                     std::uint64_t conn_id,
                                                     const peer::PresenceRecord& record) {
  // The fields are named because traced is set while opening is passed over and keeps its default.
  // Of the questions here, this is the one that asks to be traced.
  return ask<peer::PresenceReply>(
      broker, conn_id,
      {.purpose = "a cross-node presence probe", .line = encode_line(record), .traced = true});
}

Result<std::optional<RestRecord::Reply>> request_rest(ipc::BrokerClient& broker,
                                                      std::uint64_t conn_id,
                                                      const RestRecord::Request& request,
                                                      ipc::Operation opening) {
  // The caller chooses the opening operation here; the other requests leave it at the default of
  // Question.
  return ask_insisting<RestRecord>(
      broker, conn_id, {"a cross-node rest request", encode_line<RestRecord>(request), opening});
}

Result<bool> request_subnet_probe(ipc::BrokerClient& broker, std::uint64_t conn_id,
                                  std::string_view subnet) {
  // Built as a ServeProbeRecord from its Request form, and owns a copy of the subnet name, so the
  // view need not outlast this line.
  const ServeProbeRecord request = ServeProbeRecord::Request{std::string(subnet)};
  const auto reply = KIV_TRY(
      ask_insisting<ServeProbeRecord>(broker, conn_id, {"a serve probe", encode_line(request)}));
  // No reply reads as not serving. A silent peer never gets this far: it has already returned as
  // an error, which probe_node_serving turns into false as well.
  return reply && reply->serving;
}

}  // namespace kiv::remote
