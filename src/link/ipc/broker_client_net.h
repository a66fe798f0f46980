// The broker client's calls about the peer network and pairing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/json.h"
#include "base/os/clock.h"
#include "base/text/result.h"
#include "link/ipc/broker_event.h"
#include "link/ipc/net_messages.h"
#include "link/ipc/operation.h"
#include "link/ipc/pairing_messages.h"

namespace kiv::ipc {

class BrokerClient;
class Cursors;

// What a dial that may reuse a held connection asks for besides, of a daemon that knows how.
struct NetReach {
  bool mint_op = false;      // An id for the operation.
  bool open_stream = false;  // A durable stream on the connection.
};

// These are calls of a BrokerClient, the one class made of it. What is asked with an Operation is
// applied once, however often it is asked.
class BrokerNetCalls {
 public:
  Result<NetStatusReply> net_status();
  Result<NetPeersReply> net_peers();
  // Needs a client whose call is bound beyond `within`.
  Result<NetCheckReply> net_check(os::Duration within);
  Result<NetStreamsReply> net_streams();
  // Needs a client with a call bound.
  Result<json::Value> net_reactor_diag();
  // Returns at once; the outcome is a presence event.
  Result<> submit_dial(json::Value addr);
  Result<NetDialed> net_dial(json::Value addr, std::optional<Operation> operation = {});
  Result<NetDialed> net_dial_loopback();
  // The connection that the daemon holds to the node of `addr`, or a new one.
  Result<NetDialed> net_reach(json::Value addr, NetReach wanted = {});
  // Follows the presence events from now on.
  Result<> net_presence_subscribe_tail();

  Result<NetStreamOpened> net_open_stream_classed(std::uint64_t conn_id,
                                                  std::optional<Operation> operation,
                                                  StreamLifetime lifetime);
  // Waits for a reply only with an Operation. Without one, a refusal comes later as an ErrorEvent.
  Result<std::optional<NetSent>> net_stream_send(std::uint64_t stream_id, std::string_view bytes,
                                                 std::optional<Operation> operation = {},
                                                 bool finish = false);
  // Asks whether all that this connection sent to streams before it is in them, without waiting:
  // the broker serves a connection's requests in order, so the answer, which
  // `answers_streams_written` tells, comes behind them, and behind the refusal of any of them.
  Result<> net_ask_streams_written();
  static bool answers_streams_written(const BrokerEvent& event);
  // Follows the stream from exactly that chunk, and subscribes again whenever it loses its seat by
  // falling behind. A refusal comes later as an ErrorEvent.
  Result<> net_stream_subscribe(std::uint64_t stream_id, std::uint64_t from_seq);
  // Neither waits. The grant is answered by a NetStreamKeysGranted event, or refused by an older
  // broker; see NetStreamKeysReq.
  Result<> net_stream_grant_keys(std::uint64_t stream_id, std::uint64_t session_id,
                                 std::uint64_t from_seq);
  Result<> net_stream_withdraw_keys(std::uint64_t stream_id);
  // Neither waits. The grant is answered by a NetStreamOutputGranted event, or refused by an older
  // broker, and it ends with a NetStreamOutputLapsed; see NetStreamOutputReq. It asks from the
  // chunk that the session's output cursor waits for.
  Result<> net_stream_grant_output(std::uint64_t stream_id, std::uint64_t session_id);
  Result<> net_stream_withdraw_output(std::uint64_t stream_id, std::uint64_t session_id);
  // Both give whether there was something to remove.
  Result<bool> net_stream_unsubscribe(std::uint64_t stream_id);
  Result<bool> net_stream_retire_with(std::uint64_t stream_id, bool terminal);
  Result<std::optional<std::string>> net_stream_opener(std::uint64_t stream_id);

  // Pairing. A join that is turned down is a reply, not a failure.

  Result<std::variant<MetMember, PairJoinReply>> pair_meet(std::string_view subnet, bool verbose);
  Result<PairJoinReply> pair_join(std::string_view subnet, std::string_view code,
                                  std::optional<json::Value> responder_addr = {});
  Result<PairJoinReply> pair_submit_code(std::uint64_t session_id, std::string_view code);

 private:
  friend class BrokerClient;
  BrokerNetCalls() = default;

  BrokerClient& client();
  Cursors& cursors();
};

}  // namespace kiv::ipc
