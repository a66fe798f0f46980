/*
 * Answers what peers ask of this node on streams that the dispatcher hands in. Each public
 * *_server function returns a callable that holds its own copy of Home; feed_server builds those
 * that take records one after another and report a count, and serve_request drives those that
 * answer a request. Who is asking is read from the stream and not from the record. Handlers that
 * name an endpoint to act on or look at pass it through admitted first, and a refusal there yields
 * no reply, so the peer is not told why.
 */
#include "service/remote/servers.h"

#include <algorithm>

#include "base/os/socket.h"
#include "base/text/quote.h"
#include "core/home/address_registry.h"
#include "core/home/markers.h"
#include "core/home/perch.h"
#include "core/peer/presence_probe.h"
#include "core/peer/rest.h"
#include "core/peer/serve_probe.h"
#include "core/trust/attachment.h"
#include "core/trust/gate.h"
#include "core/trust/surface.h"
#include "service/live/rest.h"
#include "service/remote/fork_executor.h"
#include "service/remote/knock_inbound.h"
#include "service/remote/receive.h"
#include "service/remote/serving.h"
#include "service/remote/wan_digest.h"
#include "service/remote/wan_reply.h"

namespace kiv::remote {
namespace {

using namespace std::chrono_literals;
using dispatch::InboundStream;
using peer::Presence;
using peer::RestRecord;
using peer::ServeProbeRecord;

// Bounds the connection attempt in presence_of, so that a listener which does not respond cannot
// hold up the peer's answer for longer.
constexpr auto listener_patience = 500ms;

// None when the gate refuses. A name that is no id meets the node's own rules, and comes out empty.
std::optional<EndpointId> admitted(const Home& home, std::string_view name, const NodeId& peer,
                                   std::string_view surface,
                                   std::optional<std::string_view> sender = std::nullopt) {
  // The gate is asked even for a name that does not parse, so such a name is refused or let in by
  // the same rules as others. Callers must therefore expect an admitted id that is empty.
  const EndpointId id = EndpointId::parse(name).value_or(EndpointId());
  const auto verdict = trust::access_check_with_sender(
      home, {.target = id, .sender_node = peer, .surface = surface, .sender = sender});
  return verdict == trust::GateVerdict::refused ? std::nullopt : std::optional(id);
}

std::optional<peer::WanReply> answer_message(const Home& home, InboundStream& stream,
                                             const peer::WanMessage& message) {
  return reply_of(receive_wan(home, message, stream.peer));
}

std::optional<peer::ForkReply> serve_one_fork(const Home& home, InboundStream& stream,
                                              const peer::ForkRecord& fork) {
  if (!admitted(home, fork.source, stream.peer, trust::surface::fork)) return std::nullopt;
  // The time is given in seconds here, while answer_redeem passes milliseconds.
  return fork_reply(fork_local(home, {fork.source, fork.new_id, fork.subnet}, os::now_secs()));
}

bool is_hosted(ipc::BrokerClient& broker, const EndpointId& id) {
  const auto listing = broker.sessions();
  // A listing that fails counts as not hosted, and presence_of then goes on to look for a
  // listener.
  return listing && std::ranges::any_of(listing->sessions, [&](const ipc::SessionInfo& session) {
           return session.endpoint == id.str();
         });
}

// The checks run from the surest sign to the weakest: a session at the broker tells listening from
// busy, and without one a registered address is tried by connecting to it.
Presence presence_of(const Home& home, ipc::BrokerClient& broker, const EndpointId& id) {
  // An admitted name that was no id can have no perch or address, so it ends here.
  if (id.empty()) return Presence::offline;
  if (is_hosted(broker, id)) {
    return home::is_idle_at(home::Perch(home, id)) ? Presence::listening : Presence::busy;
  }
  const auto address = home::resolve_address(home, id);
  if (!address) return Presence::offline;
  // A failed connection gives unknown and not offline, because the address is still registered.
  return os::Socket::connect_tcp(*address, listener_patience) ? Presence::listening
                                                              : Presence::unknown;
}

std::optional<peer::PresenceReply> answer_presence_probe(const Home& home, InboundStream& stream,
                                                         const peer::PresenceRecord& probe) {
  // An empty asker is passed on as no sender at all, not as a sender whose name is empty.
  std::optional<std::string_view> asker;
  if (!probe.asker.empty()) asker = probe.asker;
  // Asked for the message surface: a peer that the gate refuses there learns nothing of the
  // endpoint's presence either.
  const auto id = admitted(home, probe.target, stream.peer, trust::surface::msg, asker);
  if (!id) return std::nullopt;
  return peer::PresenceReply{presence_of(home, stream.broker, *id)};
}

// Each return pairs a summary with the reply for the peer. The outcome is fail, no_edge or edge,
// and a refusal has a summary alone.
Served<RestRecord> serve_rest(const Home& home, const NodeId& peer,
                              const RestRecord::Request& request) {
  namespace outcome = peer::rest_outcome;
  const auto saying = [](std::string_view name, std::string_view text) {
    return fmt::format("{}({})", name, text::quote(text));
  };
  const bool wakes = request.event == "wake";
  // The event is checked before the gate because it chooses the surface that the gate is asked
  // about.
  if (!wakes && request.event != "suspend") {
    const std::string event = text::quote(request.event);
    return {saying("BadRequest", fmt::format("unknown event {} (op {})", event, request.op_id)),
            {{outcome::fail, "unknown rest event " + event}}};
  }
  const auto id = admitted(home, request.endpoint, peer,
                           wakes ? trust::surface::wake : trust::surface::suspend);
  if (!id) return {"Refused"};

  const auto event = wakes ? live::RestEvent::wake : live::RestEvent::suspend;
  // An admitted name that was no id fails with the error for an endpoint that is not hosted, and
  // the daemon is not asked.
  const live::RestResult result =
      id->empty() ? fail(live::not_hosted_error()) : live::daemon_rest_event(home, *id, event);
  if (!result)
    return {saying("Failed", result.error().text), {{outcome::fail, result.error().text}}};
  // There are two layers: the result has succeeded by now, and an empty value inside it means that
  // the event caused no edge, which is an answer and not a failure.
  if (!*result) return {"NoEdge", {{outcome::no_edge, ""}}};
  const std::string edge = (*result)->text();
  return {saying("Edge", edge), {{outcome::edge, edge}}};
}

// Any member may ask: it learns nothing but this.
Served<ServeProbeRecord> serve_subnet_probe(const Home& home, std::string_view subnet) {
  const bool serving = is_serving_subnet(home, subnet);
  // The doubled braces are how the format string writes single ones, as in "Answered { subnet:
  // ..., serving: true }".
  return {fmt::format("Answered {{ subnet: {}, serving: {} }}", text::quote(subnet), serving),
          ServeProbeRecord::Reply{serving}};
}

std::optional<peer::KnockReply> answer_knock(const Home& home, InboundStream& stream,
                                             const peer::KnockRecord& knock) {
  // Always has a reply, whatever was recorded; the optional is there to fit the shape that
  // feed_server takes.
  return peer::KnockReply{record_inbound_knock(home, knock, stream.peer)};
}

std::optional<peer::AnswerReply> answer_answer(const Home& home, InboundStream& stream,
                                               const peer::AnswerRecord& answer) {
  return serve_one_answer(home, answer, stream.peer);
}

std::optional<peer::RedeemReply> answer_redeem(const Home& home, InboundStream& stream,
                                               const peer::RedeemRecord& redeem) {
  return serve_one_redeem(home, redeem, stream.peer, os::now_ms());
}

// Reply and Record are deduced from the handler, so naming it is enough to choose which records
// are read from the stream.
template <class Reply, class Record>
dispatch::Server feed_server(const Home& home, std::string_view name,
                             Reply (*act)(const Home&, InboundStream&, const Record&)) {
  // Copies Home, since the callable may outlive the caller's reference. The name is copied as a
  // view, so it must be a literal or something else that lives as long as the server.
  return [=](InboundStream& stream) -> Result<std::string> {
    // A feed that fails returns its error from here, and no count is reported for the records
    // already served.
    const std::size_t count = KIV_TRY(serve_feed<Record>(
        stream, [&](const Record& record) { return act(home, stream, record); }));
    return fmt::format("{} feed: {} record(s)", name, count);
  };
}

}  // namespace

dispatch::Server message_server(const Home& home) {
  return feed_server(home, "wan", answer_message);
}

dispatch::Server fork_server(const Home& home) { return feed_server(home, "fork", serve_one_fork); }

dispatch::Server presence_server(const Home& home) {
  return feed_server(home, "presence", answer_presence_probe);
}

dispatch::Server knock_server(const Home& home) { return feed_server(home, "knock", answer_knock); }

dispatch::Server knock_answer_server(const Home& home) {
  return feed_server(home, "answer", answer_answer);
}

dispatch::Server redeem_server(const Home& home) {
  return feed_server(home, "redeem", answer_redeem);
}

dispatch::Server rest_server(const Home& home) {
  // Captures Home by value for the same reason as feed_server: the server may run after this
  // function's argument is gone.
  return [home](InboundStream& stream) {
    return serve_request<RestRecord>(
        stream, [&](const auto& request) { return serve_rest(home, stream.peer, request); });
  };
}

dispatch::Server serve_probe_server(const Home& home) {
  return [home](InboundStream& stream) {
    return serve_request<ServeProbeRecord>(
        stream, [&](const auto& request) { return serve_subnet_probe(home, request.serve_probe); });
  };
}

dispatch::Server digest_pull_server(const Home& home) {
  return [home](InboundStream& stream) {
    return serve_request<peer::DigestPullRecord>(
        stream, [&](const auto& request) { return serve_digest_pull(home, stream.peer, request); });
  };
}

bool is_serving_subnet(const Home& home, std::string_view subnet) {
  // Loaded at each call, so a change to the stored list shows in the next probe without a restart.
  return trust::load_serving_subnets(home).find(subnet) != nullptr;
}

}  // namespace kiv::remote
