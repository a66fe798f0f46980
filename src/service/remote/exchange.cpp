#include "service/remote/exchange.h"

#include "service/remote/traced_stage.h"

namespace kiv::remote {
namespace {

using IsReply = std::function<bool(std::string_view)>;

constexpr std::string_view call_budget = "carrier_per_operation_wall_reply";

class ReplyWait {
 public:
  ReplyWait(ipc::BrokerClient& broker, std::uint64_t stream_id)
      : broker_(broker), stream_id_(stream_id) {}

  Result<Ending> run(const IsReply& is_reply) {
    os::Deadline deadline = broker_.reply_read_deadline();
    wait_.progress("budget_remaining_ms={} producer=subscribed stream={}",
                   std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining()).count(),
                   stream_id_);
    while (true) {
      const auto event = broker_.read_event_until(deadline);
      if (!event && event.error().kind == ErrorKind::timed_out) {
        return ended(Ending::peer_silent, "peer_silent", "no_decoded_reply");
      }
      if (!event) return failed("read_error", event.error());
      ++events_;
      if (const auto* refusal = std::get_if<ipc::ErrorEvent>(&*event)) {
        return failed("broker_error", refusal->error());
      }
      if (ours<ipc::NetStreamEof>(*event)) {
        return ended(Ending::no_reply, "eof_without_reply", "stream_eof");
      }
      if (const auto* chunk = ours<ipc::NetStreamData>(*event)) {
        deadline = broker_.reply_read_deadline();
        if (take(chunk->data, is_reply))
          return ended(Ending::answered, "answered", "decoded_reply");
      }
    }
  }

 private:
  template <class Event>
  const Event* ours(const ipc::BrokerEvent& event) const {
    const auto* found = std::get_if<Event>(&event);
    return found && found->stream_id == stream_id_ ? found : nullptr;
  }

  bool take(std::string_view chunk, const IsReply& is_reply) {
    ++data_frames_;
    reply_bytes_ += chunk.size();
    wait_.progress("{} producer=matching_data budget_rearmed=true", tally());
    while (const auto line = lines_.next(chunk)) {
      if (is_reply(*line)) return true;
    }
    return false;
  }

  Ending ended(Ending ending, std::string_view outcome, std::string_view producer) {
    wait_.finish("outcome={} {} producer={}", outcome, tally(), producer);
    return ending;
  }

  std::unexpected<Error> failed(std::string_view outcome, Error error) {
    wait_.finish("outcome={} {} error={}", outcome, tally(), error);
    return fail(std::move(error));
  }

  std::string tally() const {
    return fmt::format("events={} data_frames={} reply_bytes={}", events_, data_frames_,
                       reply_bytes_);
  }

  ipc::BrokerClient& broker_;
  const std::uint64_t stream_id_;
  home::RosterWait wait_{"presence.reply", "wall_rearmed_on_matching_data"};
  peer::LineSplitter lines_;
  std::size_t events_ = 0;
  std::size_t data_frames_ = 0;
  std::size_t reply_bytes_ = 0;
};

}  // namespace

Result<Ending> exchange(ipc::BrokerClient& broker, std::uint64_t conn_id, const Question& question,
                        const IsReply& is_reply) {
  const home::RosterTraceScope tracing(question.traced && home::RosterTraceScope::enabled());
  KIV_TRY(traced_stage("presence.carrier_admission", "none",
                       [&] { return ipc::refuse_unbounded_carrier(broker, question.purpose); }));
  const std::uint64_t stream_id =
      question.stream_id ? *question.stream_id
                         : KIV_TRY(traced_stage("presence.open_stream", call_budget, [&] {
                             return broker.net_open_stream_classed(conn_id, question.opening,
                                                                   ipc::StreamLifetime::durable);
                           })).stream_id;
  KIV_TRY(traced_stage("presence.send_finish", call_budget, [&] {
    return broker.net_stream_send(stream_id, question.line, std::nullopt, /*finish=*/true);
  }));
  KIV_TRY(traced_stage("presence.subscribe", call_budget,
                       [&] { return broker.net_stream_subscribe(stream_id, 0); }));
  return ReplyWait(broker, stream_id).run(is_reply);
}

}  // namespace kiv::remote
