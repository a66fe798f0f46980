// A message to another node, and its wait for the one reply.
//
// A path can fail under a request: the relay server restarts and the peer's old relayed address
// is gone, or the datagrams stop for a while. What was sent on the old connection may never come,
// or come later, while a fresh dial would reach the peer at once. So while the reply budget lasts,
// a request that is not answered has the daemon asked, every second, which connection carries the
// peer now, and goes again on each new one. The receiver takes an operation once, and answers a
// second copy "duplicate": that answer to a copy sent again means that the first of it arrived.
#include <algorithm>
#include <chrono>
#include <vector>

#include "core/trust/recent_outbound.h"
#include "service/remote/dial.h"
#include "service/remote/requesters.h"
#include "service/remote/wan_reply.h"

namespace kiv::remote {
namespace {

using namespace std::chrono_literals;
using mail::Fate;

// An answer from a node that got the message comes within a round trip or two; one that has not
// come by then may be lost with its path.
constexpr os::Duration ask_after = 1s;

class WanDelivery {
 public:
  WanDelivery(const Home& home, ipc::BrokerClient& broker, const peer::WanMessage& message,
              std::string_view node)
      : home_(home), broker_(broker), line_(peer::encode_line(message)), node_(node) {}

  Result<Fate> run(const ipc::NetDialed& dialed) {
    KIV_TRY(ipc::refuse_unbounded_carrier(broker_, "a cross-node message send"));
    const std::uint64_t stream_id =
        dialed.stream_id ? *dialed.stream_id : KIV_TRY(open_on(dialed.conn_id));
    KIV_TRY(send_on(dialed.conn_id, stream_id));
    os::Deadline budget = broker_.reply_read_deadline();
    os::Deadline next_ask = ask_after;
    while (true) {
      const auto event = broker_.read_event_until(std::min(budget, next_ask));
      if (!event && event.error().kind != ErrorKind::timed_out) return fail(event.error());
      if (event) {
        if (const auto* refusal = std::get_if<ipc::ErrorEvent>(&*event)) {
          return fail(refusal->error());
        }
        if (const auto* chunk = std::get_if<ipc::NetStreamData>(&*event)) {
          Sent* sent = find(chunk->stream_id);
          if (sent == nullptr) continue;
          budget = broker_.reply_read_deadline();
          if (const auto fate = take(*sent, chunk->data)) return *fate;
          continue;
        }
        const auto* ended = std::get_if<ipc::NetStreamEof>(&*event);
        Sent* sent = ended ? find(ended->stream_id) : nullptr;
        if (sent == nullptr) continue;
        sent->ended = true;
        if (std::ranges::all_of(sent_, &Sent::ended) && !KIV_TRY(send_again(budget))) {
          return Fate::unconfirmed;
        }
        continue;
      }
      if (budget.passed()) return Fate::peer_silent;
      KIV_TRY(send_again(budget));
      next_ask = ask_after;
    }
  }

 private:
  struct Sent {
    std::uint64_t conn_id = 0;
    std::uint64_t stream_id = 0;
    peer::LineSplitter lines;
    bool ended = false;
  };

  Result<std::uint64_t> open_on(std::uint64_t conn_id) {
    return KIV_TRY(
               broker_.net_open_stream_classed(conn_id, std::nullopt, ipc::StreamLifetime::durable))
        .stream_id;
  }

  Result<> send_on(std::uint64_t conn_id, std::uint64_t stream_id) {
    KIV_TRY(broker_.net_stream_send(stream_id, line_, std::nullopt, /*finish=*/true));
    KIV_TRY(broker_.net_stream_subscribe(stream_id, 0));
    sent_.push_back({.conn_id = conn_id, .stream_id = stream_id});
    return {};
  }

  Sent* find(std::uint64_t stream_id) {
    const auto found = std::ranges::find(sent_, stream_id, &Sent::stream_id);
    return found == sent_.end() ? nullptr : &*found;
  }

  // The fate, once a reply has come. "duplicate" to a copy sent again is the first one's arrival.
  std::optional<Fate> take(Sent& sent, std::string_view chunk) {
    while (const auto line = sent.lines.next(chunk)) {
      auto reply = json::read<peer::WanReply>(*line);
      if (!reply) continue;
      const Fate fate = fate_of(std::optional(*std::move(reply)));
      const bool again = sent.stream_id != sent_.front().stream_id;
      return again && fate == Fate::duplicate ? Fate::delivered : fate;
    }
    return std::nullopt;
  }

  // Sends the message again on the connection that carries the peer now, if that is one that it
  // has not gone on yet. The daemon is asked on a connection of its own, bound by what is left of
  // the budget: it may dial, and the replies of the first connection wait meanwhile.
  Result<bool> send_again(os::Deadline budget) {
    const auto left = std::chrono::duration_cast<os::Duration>(budget.remaining());
    if (left <= os::Duration{}) return false;
    auto asking = ipc::BrokerClient::connect_bounded(broker_.socket_name(), left);
    if (!asking) return false;
    const auto reached = dial_node(home_, *asking, node_);
    if (!reached || reached->remote_id_hex != node_) return false;
    if (std::ranges::find(sent_, reached->conn_id, &Sent::conn_id) != sent_.end()) return false;
    const auto stream_id = open_on(reached->conn_id);
    if (!stream_id) return false;
    KIV_TRY(send_on(reached->conn_id, *stream_id));
    return true;
  }

  const Home& home_;
  ipc::BrokerClient& broker_;
  const std::string line_;
  const std::string node_;
  std::vector<Sent> sent_;
};

}  // namespace

Result<Fate> request_wan(const Home& home, ipc::BrokerClient& broker, const ipc::NetDialed& dialed,
                         const peer::WanMessage& message) {
  const Fate fate = KIV_TRY(WanDelivery(home, broker, message, dialed.remote_id_hex).run(dialed));
  const std::string sender = message.sender_proven.value_or("");
  if (mail::is_taken(fate) && !sender.empty()) {
    trust::note_outbound(home, sender, dialed.remote_id_hex, os::now_ms());
  }
  return fate;
}

}  // namespace kiv::remote
