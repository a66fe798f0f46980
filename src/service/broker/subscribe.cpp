// Giving a connection a seat in a session, and taking it back.

#include "base/json/names.h"
#include "base/os/output.h"
#include "core/trust/engine_room.h"
#include "link/ipc/refusal.h"
#include "service/broker/broker.h"
#include "service/broker/control_contest.h"
#include "service/broker/engine_room_seat.h"
#include "service/broker/own_kinds.h"

namespace kiv::broker {
namespace {

using peer::AttachIntent;
using Outcome = ipc::SubscribeOutcome;

constexpr std::uint32_t max_viewers = 32;

struct Ruling {
  std::string decision;  // For the log.
  Outcome outcome;
  std::shared_ptr<Outbox> outbox;  // Of a new seat.
  std::optional<std::string> note;

  bool grants_control() const {
    return std::holds_alternative<Outcome::Controller>(outcome) ||
           std::holds_alternative<Outcome::TookControl>(outcome);
  }
};

Ruling refusal(SeatRefusal why) {
  return {std::move(why.decision), Outcome::BusyControlled{std::move(why.text)}};
}

// One request, decided in one turn.
class Hearing {
 public:
  Hearing(const Client& client, const HostedSession& session, const ipc::SubscribeReq& request)
      : home_(client.broker().home()),
        alarms_(client.broker().alarms()),
        session_(session),
        request_(request),
        asker_{client.conn(),         request.by,
               request.from_seq,      request.gen,
               request.seal_ceremony, request.raw_frames ? Coding::raw : Coding::json},
        turn_(session.seats->turn()) {}

  Result<Ruling> decide(std::optional<Admission> ticket) {
    if (turn_.reaped()) {
      return ipc::refuse(ipc::Refusal::no_such_session, "{} {}", ipc::phrase::no_such_session,
                         session_.id);
    }
    const Subscriber old = session_.log->controller().value_or(Seat{});
    Ruling ruling = session_.endpoint == trust::engine_room_id ? for_engine_room(std::move(ticket))
                    : request_.intent == AttachIntent::viewer  ? for_viewer()
                                                               : for_controller();
    os::report(
        "SUBSCRIBE_DECISION: session={} endpoint={} by={} conn={} intent={} old_by={} old_gen={} "
        "req_gen={} decision={}",
        session_.id, or_dash(session_.endpoint), request_.by.value_or("local"), asker_.conn->id(),
        json::name_of(request_.intent), or_dash(old.by.value_or("")), old.gen, request_.gen,
        ruling.decision);
    return ruling;
  }

 private:
  Ruling for_engine_room(std::optional<Admission> ticket) {
    if (auto locked = engine_room_lock(home_, request_)) return refusal(*std::move(locked));
    if (session_.log->is_controlled_by(asker_.conn)) return for_controller();

    const auto admission = admit_to_engine_room(home_, alarms_, request_.code, std::move(ticket));
    if (!admission) return refusal(admission.error());
    Ruling ruling = for_controller();
    if (ruling.grants_control()) ruling.note = open_engine_room(home_, turn_, *admission);
    return ruling;
  }

  Ruling for_viewer() {
    if (session_.log->attachment().viewers >= max_viewers) {
      return refusal({"busy", "viewer cap reached"});
    }
    return seat_as_viewer();
  }

  Ruling for_controller() {
    turn_.stall_evict_controller("stall_evict");
    const std::optional<Seat> holder = session_.log->controller();
    if (!holder) return seat_as_controller();

    switch (contest_control(*holder, asker_, request_.intent)) {
      case Contest::already_holds:
        session_.log->set_seal_ceremony(asker_.seal_ceremony);
        return {"idempotent", Outcome::Controller{}};
      case Contest::replaces: return seat_as_controller();
      case Contest::displaces:
        turn_.mark_revoked(asker_.by.value_or(""));
        if (request_.intent != AttachIntent::take) return seat_as_controller();
        return {"took", Outcome::TookControl{}, turn_.become_controller(asker_)};
      case Contest::watches: return seat_as_viewer();
      case Contest::refused: break;
    }
    return refusal({"busy", holder->by.value_or("")});
  }

  Ruling seat_as_viewer() { return {"viewer", Outcome::Viewer{}, turn_.add_viewer(asker_)}; }

  Ruling seat_as_controller() {
    return {"controller", Outcome::Controller{}, turn_.become_controller(asker_)};
  }

  const Home& home_;
  const Alarms& alarms_;
  const HostedSession& session_;
  const ipc::SubscribeReq& request_;
  const Subscriber asker_;
  Seats::Turn turn_;
};

}  // namespace

Result<> dispatch_subscribe(Client& client, const ipc::SubscribeReq& request) {
  Broker& broker = client.broker();
  const SessionRef session = KIV_TRY(broker.sessions().get(request.session_id));
  std::optional<Admission> ticket;
  if (is_ticket(request.code)) ticket = broker.bring_ups().redeem(*request.code, session->id);

  // The output of a seat asked for anew comes by the connection, behind the news of where a grant
  // of it stopped.
  session->log->withdraw_output(client.conn());
  Attached& attached = client.state<Attached>();
  attached.session_ids.insert(session->id);
  const Result<Ruling> ruling = Hearing(client, *session, request).decide(std::move(ticket));
  if (!ruling) return fail(ruling.error());
  // Woken before anything reaches the client, as a server that holds the seat for it would.
  if (request.held_by_client && ruling->grants_control() && !session->endpoint.empty() &&
      attached.held_by_client.emplace(session->id, session->endpoint).second) {
    broker.control_taken(session->endpoint);
  }
  client.reply(
      ipc::SubscribedReply{session->id, ruling->outcome, ruling->note, request.raw_frames});
  if (ruling->outbox) ruling->outbox->start();
  return {};
}

Result<> dispatch_unsubscribe(Client& client, const ipc::UnsubscribeReq& request) {
  const Result<SessionRef> found = client.broker().sessions().get(request.session_id);
  if (!found) {
    os::report("DBG unsubscribe: no session {}", request.session_id);
    return {};
  }
  const HostedSession& session = **found;
  Seats::Turn turn = session.seats->turn();
  // The end of an earlier subscription must not cost the connection the seat of a later one.
  const std::optional<Seat> controller = session.log->controller();
  if (controller && request.gen && request.gen != controller->gen) {
    turn.detach_viewers(client.conn());
  } else {
    const bool was_controller = session.log->is_controlled_by(client.conn());
    turn.detach_if(client.conn());
    if (client.state<Attached>().held_by_client.erase(session.id) && was_controller) {
      client.broker().control_dropped(session.endpoint);
    }
  }
  client.broker().kinds().unsubscribed(client);
  return {};
}

// A client that held its seat itself and ends in control, or outlives its session, has left
// without a word: its endpoint rests.
void detach_from_sessions(Client& client) {
  const Attached& attached = client.state<Attached>();
  for (const std::uint64_t id : attached.session_ids) {
    const auto held = attached.held_by_client.find(id);
    const auto session = client.broker().sessions().get(id);
    bool rests = held != attached.held_by_client.end();
    if (session) {
      rests = rests && (*session)->log->is_controlled_by(client.conn());
      (*session)->seats->turn().detach_if(client.conn());
    }
    if (rests) client.broker().control_dropped(held->second);
  }
}

}  // namespace kiv::broker
