#include "app/attach/establish.h"

#include <atomic>
#include <utility>

#include "base/crypto/random.h"
#include "base/json/names.h"
#include "base/os/output.h"
#include "core/home/breadcrumb.h"
#include "core/peer/attach.h"
#include "core/peer/ndjson.h"
#include "core/protocol/address.h"
#include "core/trust/node_key.h"
#include "link/ipc/daemon_control.h"
#include "service/remote/attachment.h"

namespace kiv::attach {
namespace {

using enum EstablishFail;

template <class T>
using Step = Result<T, ErrorOf<EstablishFail>>;

template <class T>
Step<T> step(Result<T> result) {
  if (!result) return fail(failed, "{}", result.error());
  return *std::move(result);
}

template <class T>
Step<T> step(std::string_view label, Result<T> result) {
  return step(with_context(label, std::move(result)));
}

// No two clients may count through the same ids, or the broker would skip the keys of one.
std::uint64_t first_op_id() {
  std::uint64_t random = 0;
  crypto::fill_random(&random, sizeof random);
  return random >> 1;
}

struct Route {
  std::uint64_t conn_id = 0;
  std::uint64_t session_id = 0;  // 0 on another node, which goes by the endpoint's id.
  std::optional<std::string> remote;
  std::optional<NodeId> here;  // This node's id, for a session of its own.
};

class Establishment {
 public:
  Establishment(const Home& home, const AttachRequest& request, const OwnerResolver& resolver,
                hosting::SessionProbe probe)
      : home_(home),
        request_(request),
        resolver_(resolver),
        probe_(std::move(probe)),
        id_(canonical_wire_id(request.target)),
        code_(request.code) {}

  Step<Route> find_route() {
    if (id_ == request_.target) {
      if (const auto session = KIV_TRY(local_session())) return route_here(session->session_id);
      if (id_ == protocol::engine_room_id && code_) return bring_up();
    }
    const Owner owner = resolver_.dial(probe_.broker(), request_.target);
    if (const auto* there = std::get_if<Owner::Dialled>(&owner)) {
      return Route{.conn_id = there->conn_id, .remote = there->label};
    }
    if (const auto* refused = std::get_if<Owner::Refused>(&owner)) {
      return fail(guidance, "{}", refused->text);
    }
    if (const auto* away = std::get_if<Owner::Unreachable>(&owner)) {
      return fail(guidance, "'{}' is on {}, but it is not reachable ({}).", request_.target,
                  away->label, away->error);
    }
    if (std::holds_alternative<Owner::ThisNode>(owner)) {
      if (const auto session = KIV_TRY(local_session())) return route_here(session->session_id);
    }
    return fail(guidance,
                "No live session for '{}' — not running on this node or any visible subnet.",
                request_.target);
  }

  // The route's connection is replaced if the broker has lost it.
  Step<Established> open(Route& route) && {
    std::uint64_t next_op_id = first_op_id();
    if (route.here) return seat_here(route, next_op_id);
    bool is_retry = false;
    const auto attempt = [&](std::uint64_t op_id) -> Result<std::uint64_t> {
      if (std::exchange(is_retry, true)) route.conn_id = KIV_TRY(dial_again());
      return request_attach_endpoint(route, op_id);
    };
    const std::uint64_t stream = KIV_TRY(
        step("attach request", ipc::with_tracing_retry([&] { return next_op_id++; }, attempt)));
    if (const Result<> followed = probe_.broker().net_stream_subscribe(stream, 0); !followed) {
      return fail(failed, "stream subscribe: {}", followed.error());
    }
    return Established{.broker = std::move(probe_.broker()),
                       .stream = stream,
                       .next_op_id = next_op_id,
                       .remote = route.remote};
  }

 private:
  Step<std::optional<ipc::SessionInfo>> local_session() {
    return step("list sessions", probe_.known_session(id_));
  }

  // A node without an id has no brain either, to serve a stream.
  Step<Route> route_here(std::uint64_t session_id) {
    auto here = trust::own_node_hex(home_);
    if (!here) return fail(failed, "this node has no id");
    return Route{.session_id = session_id, .here = std::move(here)};
  }

  Step<Established> seat_here(const Route& route, std::uint64_t next_op_id) {
    auto endpoint = PerchName::parse(id_);
    if (!endpoint) return fail(guidance, "No live session for '{}'.", request_.target);
    LocalSeat seat{*std::move(endpoint), route.session_id, route.here->str(),
                   request_record(route)};
    seat.admitted = remote::admits(home_, seat.endpoint, seat.by, request_.intent);
    return Established{
        .broker = std::move(probe_.broker()), .next_op_id = next_op_id, .local = std::move(seat)};
  }

  peer::AttachRecord::Request request_record(const Route& route) const {
    return {
        .session_id = route.session_id,
        .intent = request_.intent,
        .endpoint_id = route.remote ? std::optional(id_) : std::nullopt,
        .gen = os::now_ms(),
        .code = code_,
        .seal_ceremony = true,
        .client = peer::AttachClientIdentity::own(),
    };
  }

  Step<Route> bring_up() {
    namespace outcome = ipc::bring_up_outcome;
    const auto reply = KIV_TRY(step(probe_.broker().bring_up(id_, code_)));
    if (reply.outcome != outcome::admitted && reply.outcome != outcome::already_live) {
      return fail(guidance, "{}", reply.detail);
    }
    os::println("{}", reply.detail);
    if (reply.admit) code_ = reply.admit;
    return route_here(reply.session_id);
  }

  Result<std::uint64_t> dial_again() {
    const Owner owner = resolver_.dial(probe_.broker(), request_.target);
    if (const auto* there = std::get_if<Owner::Dialled>(&owner)) return there->conn_id;
    return fail("'{}' is no longer reachable", request_.target);
  }

  Result<std::uint64_t> request_attach_endpoint(const Route& route, std::uint64_t op_id) {
    ipc::BrokerClient& broker = probe_.broker();
    const auto opened = KIV_TRY(
        broker.net_open_stream_classed(route.conn_id, ipc::Operation{op_id, ipc::Minter::rc},
                                       ipc::StreamLifetime::connection_bound));
    const peer::AttachRecord record = request_record(route);
    KIV_TRY(broker.net_stream_send(opened.stream_id, peer::encode_line(record)));
    return opened.stream_id;
  }

  const Home& home_;
  const AttachRequest& request_;
  const OwnerResolver& resolver_;
  hosting::SessionProbe probe_;
  const std::string id_;
  std::optional<std::string> code_;
};

}  // namespace

std::string canonical_wire_id(std::string_view target) {
  const auto address = protocol::Address::parse(target);
  return address ? address->id.str() : std::string(target);
}

Step<Established> establish_attach(const Home& home, const AttachRequest& request,
                                   const OwnerResolver& resolver,
                                   std::optional<hosting::SessionProbe> probe) {
  static constinit std::atomic<std::uint64_t> attempts = 0;
  const std::uint64_t attempt = attempts++;
  // A probe that is connected already shows the daemon up.
  if (!probe && !ipc::is_running(home)) {
    return fail(daemon_down,
                "The kiv daemon isn't running — nothing to attach to. Start it with `kiv node "
                "start`, then `kiv rc {}`.",
                request.target);
  }
  if (!probe) probe = KIV_TRY(step(hosting::SessionProbe::connect(home)));

  Establishment establishment(home, request, resolver, *std::move(probe));
  Route route = KIV_TRY(establishment.find_route());
  Established established = KIV_TRY(std::move(establishment).open(route));
  established.audience = canonical_wire_id(request.target);
  home::breadcrumb(
      home, "rc-establish.log",
      fmt::format("RC_ESTABLISH est_seq={} endpoint={} intent={} conn={} session={} stream={} "
                  "remote={}",
                  attempt, request.target, json::name_of(request.intent), route.conn_id,
                  route.session_id, established.stream, route.remote.value_or("-")));
  return established;
}

}  // namespace kiv::attach
