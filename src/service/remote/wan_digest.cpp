#include "service/remote/wan_digest.h"

#include <optional>
#include <utility>

#include "base/json/shape.h"
#include "base/text/quote.h"
#include "core/trust/gate.h"
#include "core/trust/surface.h"
#include "link/ipc/socket_names.h"
#include "service/digest/client.h"
#include "service/remote/dial.h"
#include "service/remote/exchange.h"
#include "service/remote/resolve.h"

namespace kiv::remote {
namespace {

using Kind = WanDigestOutcome::Kind;
using Record = peer::DigestPullRecord;
namespace outcome = peer::digest_outcome;

Served<Record> failed_with(std::string text) {
  std::string logged = fmt::format("Failed({})", text::quote(text));
  return {std::move(logged), Record::Reply{outcome::fail, std::move(text)}};
}

Kind kind_of(Miss miss) {
  switch (miss) {
    case Miss::ambiguous: return Kind::ambiguous;
    case Miss::local: return Kind::local;
    case Miss::not_found: return Kind::not_found;
    case Miss::failed: return Kind::failed;
  }
  std::unreachable();
}

WanDigestOutcome outcome_of(const Record::Reply& reply, std::string node) {
  if (reply.outcome == outcome::no_digest) return {Kind::no_digest, std::move(node)};
  if (reply.outcome != outcome::ok) return {Kind::declined, std::move(node), reply.payload};
  auto snapshot = json::read<digest::SnapshotPayload>(reply.payload);
  if (!snapshot) {
    return {Kind::declined, std::move(node),
            fmt::format("unreadable snapshot payload: {}", snapshot.error())};
  }
  return {Kind::pulled, std::move(node), {}, *std::move(snapshot)};
}

Result<Answer<Record::Reply>> ask_owner(const Home& home, const Owner& owner,
                                        std::optional<std::uint64_t> window_turns) {
  Record::Request request{.endpoint = owner.id.str(), .window_turns = window_turns};
  // Each try reaches the node afresh, and takes a new id with the dial. The peer knows a repeat by
  // the first.
  std::optional<PeerLink> link;
  const auto next_number = [&]() -> Result<std::uint64_t> {
    link = KIV_TRY(reach_node(home, owner.instance.node.str(), {.mint_op = true}));
    const OpId op = KIV_TRY(op_id_of(home, *link));
    if (request.op_id.empty()) request.op_id = op.text;
    return op.number;
  };
  const auto attempt = [&](std::uint64_t number) -> Result<Answer<Record::Reply>> {
    const Question question{"a cross-node digest pull", peer::encode_line<Record>(request),
                            ipc::Operation{number, ipc::Minter::cli}};
    return ask<Record::Reply, Record>(link->broker, link->dialed.conn_id, question);
  };
  return ipc::with_tracing_retry(next_number, attempt);
}

}  // namespace

Served<Record> serve_digest_pull(const Home& home, const NodeId& peer,
                                 const Record::Request& request) {
  const auto id = EndpointId::parse(request.endpoint);
  if (!id) return {"Refused"};
  const auto verdict = trust::access_check_with_sender(
      home, {.target = *id, .sender_node = peer, .surface = trust::surface::digest});
  if (verdict == trust::GateVerdict::refused) return {"Refused"};

  const auto pulled = digest::pull_snapshot(ipc::digest_socket_name(home), *id,
                                            {.window_turns = request.window_turns});
  if (!pulled) return failed_with(pulled.error().text);
  if (!pulled->digest) {
    return {fmt::format("NoDigest({})", text::quote(id->str())),
            Record::Reply{outcome::no_digest, ""}};
  }
  const std::size_t turns = pulled->digest->turns.size();
  std::string payload = json::write(digest::SnapshotPayload{*pulled->digest, pulled->version});
  return {fmt::format("Ok {{ endpoint: {}, turns: {} }}", text::quote(id->str()), turns),
          Record::Reply{outcome::ok, std::move(payload)}};
}

WanDigestOutcome wan_digest_pull(const Home& home, std::string_view target,
                                 std::optional<std::uint64_t> window_turns) {
  const OwnerResult owner = resolve_owner(home, target);
  if (!owner) return {.kind = kind_of(owner.error().kind), .text = owner.error().text};
  const auto answer = ask_owner(home, *owner, window_turns);
  if (!answer) return {.kind = Kind::failed, .text = answer.error().text};

  std::string node = owner->instance.node.str();
  if (answer->reply) return outcome_of(*answer->reply, std::move(node));
  if (answer->peer_silent) {
    return {Kind::declined, std::move(node),
            "the node never answered — it may be running a version without cross-node digest"};
  }
  return {Kind::no_reply, std::move(node)};
}

}  // namespace kiv::remote
