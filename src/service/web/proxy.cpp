/*
 * Carries web requests between nodes as records on a peer stream, for both the asking and the
 * owning side. When asking, fetch_via_peer opens a stream, sends one record, waits for the reply
 * head and returns a response whose body pulls further chunks on demand. When owning, serve_web
 * reads the opening record, checks access and answers with a head, chunks and an end record, or
 * with an error record. The same streams carry serve-for requests, by which one node asks another
 * to register a path for an audience; request_serve_for sends them and serve_for decides on them.
 */
#include "service/web/proxy.h"

#include <fcntl.h>

#include <memory>

#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/text/ascii.h"
#include "base/text/encoding.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/mail/message_lookup.h"
#include "core/peer/ndjson.h"
#include "core/peer/web.h"
#include "core/trust/gate.h"
#include "core/trust/host_label.h"
#include "core/trust/route.h"
#include "core/trust/surface.h"
#include "link/ipc/socket_names.h"
#include "link/ipc/stream_reader.h"
#include "service/web/file_answers.h"
#include "service/web/routing.h"
#include "service/web/serve_control.h"
#include "service/web/served_names.h"

namespace kiv::web {
namespace {

using namespace std::chrono_literals;
using peer::WebRecord;

constexpr auto proxy_call_bound = 20s;
// Limits the silence between records, not the whole transfer, so a long body may take longer as
// long as it keeps moving.
constexpr auto owner_quiet_bound = 10s;
// Counted before encoding: base64 turns a full piece of 65536 bytes into 87384 characters on the
// stream.
constexpr std::size_t chunk_size = 64 * 1024;

http::Response unavailable(std::string_view label, std::string_view why) {
  // Built as for GET; answer_request sets the head flag on whatever the proxy returns.
  return text_line(502, fmt::format("NODE_UNAVAILABLE: {}: {}\n", label, why), false);
}

// The broker retires a connection-bound stream with the connection that opened it, so that no
// answer outlives its request in the daemon's ring.
struct OpenStream {
  OpenStream(ipc::BrokerClient client, std::uint64_t stream)
      : broker(std::move(client)), id(stream) {}
  // The destructor retires the stream, so a copy would retire it twice. Declaring these also rules
  // out moves, which is why the object is held by unique_ptr.
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;

  ipc::BrokerClient broker;
  std::uint64_t id = 0;

  ~OpenStream() {
    // A destructor has nobody to report a failure to, so the result is dropped.
    if (id != 0) std::ignore = broker.net_stream_retire_with(id, true);
  }
};

// Connects to the daemon, dials the node, opens a stream and sends the one request record. Each
// failure comes back as text that says which step broke, ready for the client's message.
Result<std::unique_ptr<OpenStream>, std::string> open_and_request(const std::string& socket,
                                                                  const Home& home,
                                                                  std::string_view node,
                                                                  const WebRecord& record) {
  auto broker = ipc::BrokerClient::connect_bounded(socket, proxy_call_bound);
  if (!broker) {
    return std::unexpected(fmt::format("no daemon to proxy through: {}", broker.error()));
  }
  auto dialed = broker->net_dial(trust::route_for(home, node));
  if (!dialed) return std::unexpected(fmt::format("dial failed: {}", dialed.error()));
  // The route may lead to a node other than the one asked for. The request is sent only when the
  // remote id matches, apart from letter case.
  if (!text::equals_ignoring_ascii_case(dialed->remote_id_hex, node)) {
    return std::unexpected(fmt::format(
        "the dialed node is {} rather than the member the label names", dialed->remote_id_hex));
  }
  auto opened = broker->net_open_stream_classed(dialed->conn_id, std::nullopt,
                                                ipc::StreamLifetime::connection_bound);
  if (!opened) return std::unexpected(fmt::format("stream open failed: {}", opened.error()));
  // From here on OpenStream owns the connection and the stream, so a failed send below also
  // retires the stream.
  auto stream = std::make_unique<OpenStream>(*std::move(broker), opened->stream_id);
  if (auto sent =
          stream->broker.net_stream_send(stream->id, peer::encode_line(record), std::nullopt, true);
      !sent) {
    return std::unexpected(fmt::format("request send failed: {}", sent.error()));
  }
  return stream;
}

std::string read_failure(const Error& error) {
  if (error.kind == ErrorKind::timed_out) {
    return "the node never answered within the deadline (it may run a version without "
           "cross-node serving)";
  }
  return fmt::format("the daemon's read failed: {}", error);
}

// Header names are tokens, and values hold no line breaks or other control bytes: an owner can
// neither split the response nor add a header of its own making.
bool is_token(std::string_view name) {
  // An empty name is refused too. "x-a" passes; "x a" and "x:a" do not.
  if (name.empty()) return false;
  for (const char c : name) {
    const bool plain = text::is_ascii_alnum(c) ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

bool is_field_value(std::string_view value) {
  // Read as unsigned so that bytes from 0x80 up pass; as signed chars they would be negative and
  // fail the test for control bytes.
  for (const unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The framing is this server's own; the owner's say on it is dropped.
bool is_hop_by_hop(std::string_view name) {
  for (const std::string_view hop : {"connection", "keep-alive", "transfer-encoding", "upgrade",
                                     "proxy-connection", "te", "trailer"}) {
    if (text::equals_ignoring_ascii_case(name, hop)) return true;
  }
  return false;
}

// One bad name or value rejects the entire reply, while a hop-by-hop header is merely left out.
// The check comes first, so even a header that would be dropped must be well formed.
Result<http::Response, std::string> head_of(const WebRecord::WebReply& reply) {
  if (reply.status < 100 || reply.status > 999) {
    return std::unexpected(fmt::format("status {} is no HTTP status", reply.status));
  }
  http::Response response{.status = reply.status};
  for (const auto& [name, value] : reply.headers) {
    if (!is_token(name)) return std::unexpected(fmt::format("bad header name {:?}", name));
    if (!is_field_value(value)) return std::unexpected(fmt::format("bad value of {}", name));
    if (!is_hop_by_hop(name)) response.headers.emplace_back(name, value);
  }
  return response;
}

// Takes the body's records as the client asks for them, so that a slow reader slows the owner.
struct BodyFeed {
  // Declared before `records`, so it is destroyed after it: the reader is built on this stream's
  // broker and must go first.
  std::unique_ptr<OpenStream> stream;
  std::optional<ipc::RecordReader<WebRecord>> records;

  // Returns the next piece, or nothing once WebDone has come. A stream that ends without WebDone
  // is an error, so that a cut body is not taken for a complete one.
  Result<std::optional<std::string>> next() {
    while (true) {
      auto record = records->next();
      if (!record) return fail(ErrorKind::other, "{}", read_failure(record.error()));
      if (!*record) return fail("the node dropped the stream before the end of the body");
      if (const auto* chunk = std::get_if<WebRecord::WebChunk>(&**record)) {
        auto bytes = text::base64_decode(chunk->data_b64);
        if (!bytes) return fail("undecodable body chunk: {}", bytes.error());
        return *std::move(bytes);
      }
      // The only regular end of the body.
      if (std::holds_alternative<WebRecord::WebDone>(**record)) return std::nullopt;
      if (const auto* err = std::get_if<WebRecord::WebErr>(&**record))
        return fail("{}", err->message);
      if (std::holds_alternative<WebRecord::ServeFor>(**record) ||
          std::holds_alternative<WebRecord::ServeForReply>(**record)) {
        return fail("the node answered a serve-for record on a fetch stream");
      }
    }
  }
};

Result<http::Response, std::string> fetch(const std::string& socket, const Home& home,
                                          const ProxyTarget& target, const ProxyRequest& request) {
  const WebRecord record{WebRecord::Web{
      .path = request.path, .query = request.query, .head = request.head, .range = request.range}};
  auto stream = KIV_TRY(open_and_request(socket, home, target.node, record));
  // Shared between this function and the body callback, which keeps the stream open after the
  // return. When the last holder lets go, the stream is retired.
  auto feed = std::make_shared<BodyFeed>();
  feed->stream = std::move(stream);
  // Built only after the stream is in its final place, since it takes the broker from there.
  feed->records.emplace(feed->stream->broker, feed->stream->id,
                        ipc::StreamReadOptions{.quiet_bound = owner_quiet_bound});
  while (true) {
    auto next = feed->records->next();
    if (!next) return std::unexpected(read_failure(next.error()));
    if (!*next) return std::unexpected("the node dropped the stream without answering");
    if (const auto* reply = std::get_if<WebRecord::WebReply>(&**next)) {
      // The status and headers are settled here, before any of the body is read. An owner's
      // failure after this point can only break off the body, no longer change the status.
      auto response = head_of(*reply);
      if (!response) {
        return std::unexpected(
            fmt::format("the owner's reply head does not build: {}", response.error()));
      }
      response->body = [feed]() { return feed->next(); };
      return response;
    }
    if (const auto* err = std::get_if<WebRecord::WebErr>(&**next)) {
      // A refusal is the owner's own answer and reaches the client as 403 with its text. Other
      // errors go back as a failure, which fetch_via_peer turns into a 502.
      if (err->refused) return text_line(403, err->message, false);
      return std::unexpected(
          fmt::format("the node could not serve it: {}", text::trim_end(err->message)));
    }
    if (std::holds_alternative<WebRecord::WebDone>(**next)) {
      return std::unexpected("the node finished without a reply head");
    }
    if (std::holds_alternative<WebRecord::ServeFor>(**next) ||
        std::holds_alternative<WebRecord::ServeForReply>(**next)) {
      return std::unexpected("the node answered a serve-for record on a fetch stream");
    }
  }
}

// The owner's side.

struct Refusal {
  std::string message;
  bool refused = false;
};

// The text is the same whichever check refused, so the peer does not learn which rule applied.
Refusal access_refusal() {
  return {fmt::format("ACCESS_DENIED: {}: the owning node's access rules refuse this request\n",
                      trust::surface::web),
          true};
}

// Reports the outcome, ends the stream with a WebErr record and returns a summary line. A refusal
// is thus a successful result; an error comes back only when the record could not be sent.
Result<std::string> reply_refusal(dispatch::InboundStream& stream, std::string_view form,
                                  const Refusal& refusal) {
  const std::string_view outcome = refusal.refused ? "refused" : "failed";
  os::report("{}: stream={} origin={} outcome={} reason={}", form, stream.stream_id, stream.peer,
             outcome, text::trim_end(refusal.message));
  KIV_TRY(stream.finish(peer::encode_line(
      WebRecord{WebRecord::WebErr{.message = refusal.message, .refused = refusal.refused}})));
  return fmt::format("{}({})", refusal.refused ? "Refused" : "Failed",
                     text::trim_end(refusal.message));
}

Result<> send_chunk(dispatch::InboundStream& stream, std::string_view bytes) {
  return stream.send(peer::encode_line(WebRecord{WebRecord::WebChunk{text::base64_encode(bytes)}}));
}

bool admitted(const Home& home, const dispatch::InboundStream& stream, std::string_view endpoint) {
  // A text that does not parse as an endpoint name is checked under a default-built one.
  const PerchName target = PerchName::parse(endpoint).value_or(PerchName());
  // Only an explicit refusal blocks; every other verdict lets the request through.
  return trust::access_check(home, target, stream.peer.str(), trust::surface::web) !=
         trust::GateVerdict::refused;
}

// A reply in a form that can be sent as records: either a text held in memory or an open file with
// the part of it to send.
struct Answer {
  std::uint16_t status = 0;
  http::Headers headers;
  std::string body;            // When no file is sent.
  std::optional<os::Fd> file;  // Sent from `start`, `length` bytes.
  std::uint64_t start = 0, length = 0;
};

Answer answer_of(http::Response response) {
  Answer answer{.status = response.status};
  for (auto& [name, value] : response.headers) {
    // Unlike head_of, this drops a header with a bad value and keeps the rest, since the asking
    // side would reject the whole reply for it.
    if (is_field_value(value)) answer.headers.emplace_back(text::ascii_lower(name), value);
  }
  // Only a text body is taken over. A streamed one would be lost, which is why resolve_for_peer
  // handles files itself.
  if (auto* body = std::get_if<std::string>(&response.body)) answer.body = std::move(*body);
  return answer;
}

Answer resolve_for_peer(const Home& home, std::string_view label, std::string_view own_path,
                        const WebRecord::Web& web) {
  Resolved resolved = resolve_path(home, home / "docs", label,
                                   {.path = own_path, .query = web.query, .head = web.head});
  const auto* file = std::get_if<FileAnswer>(&resolved);
  // Materialized as for GET even when the peer sent HEAD; serve_web_request leaves out the body
  // then.
  if (!file) return answer_of(materialize(std::move(resolved), false, web.range));
  auto opened = os::open_file(file->path, O_RDONLY | O_CLOEXEC);
  if (!opened && opened.error().kind == ErrorKind::not_found) {
    return answer_of(text_line(404,
                               fmt::format("NOT_FOUND: served resource {}\n",
                                           text::utf8_lossy(file->path.filename().native())),
                               false));
  }
  if (!opened)
    return answer_of(text_line(500, fmt::format("READ_FAIL: {}\n", opened.error()), false));
  // The size is taken from the opened file, not from its path, so the plan and the bytes sent
  // concern the same file even if the path is replaced meanwhile.
  const auto info = os::file_info(*opened);
  if (!info) return answer_of(text_line(500, fmt::format("READ_FAIL: {}\n", info.error()), false));
  // For a file of 1000 bytes and "bytes=100-199" the plan is status 206, start 100 and length 100,
  // since the last position is inclusive.
  const FilePlan plan = plan_file(info->size, file->content_type, web.range);
  return Answer{.status = plan.status,
                .headers = plan.headers(),
                .file = *std::move(opened),
                .start = plan.start,
                .length = plan.length};
}

// Sends the body in pieces and returns the count of bytes before encoding. A text of 150000 bytes
// goes out as 65536, 65536 and 18928; an empty one sends no chunk.
Result<std::uint64_t> send_body(dispatch::InboundStream& stream, const Answer& answer) {
  std::uint64_t sent = 0;
  if (!answer.file) {
    for (std::size_t at = 0; at < answer.body.size(); at += chunk_size) {
      const std::string_view piece = std::string_view(answer.body).substr(at, chunk_size);
      KIV_TRY(send_chunk(stream, piece));
      sent += piece.size();
    }
    return sent;
  }
  while (sent < answer.length) {
    // The minimum is taken in 64 bits and narrowed afterwards, so a large remainder is not cut
    // where size_t is smaller.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(answer.length - sent, chunk_size));
    const std::string piece = KIV_TRY(os::read_from(*answer.file, answer.start + sent, want));
    if (piece.empty()) break;  // The file shrank: the body ends early.
    KIV_TRY(send_chunk(stream, piece));
    sent += piece.size();
  }
  return sent;
}

Result<std::string> serve_web_request(dispatch::InboundStream& stream, const Home& home,
                                      const WebRecord::Web& web) {
  const auto label = trust::os_hostname();
  if (!label) {
    return reply_refusal(stream, "WEB_STREAM",
                         {"WEB_NODE_UNKNOWN: the owning node has no hostname to serve under"});
  }
  // The peer's path begins with whatever label it knows this node by. Replacing it with the own
  // label makes the path resolve here.
  const std::string own_path = under_node_prefix(web.path, *label);
  // The entry is looked up before anything is resolved, because its origin and audience decide who
  // may see it.
  const auto entry = served_entry(home, *label, own_path);
  // The access rules are asked about the entry's origin where it has one, and about no particular
  // endpoint otherwise.
  if (!admitted(home, stream, entry && entry->origin ? *entry->origin : "")) {
    return reply_refusal(stream, "WEB_STREAM", access_refusal());
  }
  // An entry with an audience is only for the node that hosts that endpoint, even when the general
  // access rules admit the peer.
  if (entry && entry->audience &&
      node_hosting_endpoint(home, *entry->audience) != stream.peer.str()) {
    return reply_refusal(stream, "WEB_STREAM", access_refusal());
  }
  const Answer answer = resolve_for_peer(home, *label, own_path, web);
  // The head must come first: the asking side fails a stream that ends without one.
  KIV_TRY(stream.send(peer::encode_line(
      WebRecord{WebRecord::WebReply{.status = answer.status, .headers = answer.headers}})));
  // HEAD gets the status and headers of a GET and then the end record directly.
  const std::uint64_t sent = web.head ? 0 : KIV_TRY(send_body(stream, answer));
  KIV_TRY(stream.finish(peer::encode_line(WebRecord{WebRecord::WebDone{}})));
  os::report("WEB_STREAM: stream={} origin={} outcome=sent status={} bytes={} path={}",
             stream.stream_id, stream.peer, answer.status, sent, own_path);
  return fmt::format("Sent(status={}, bytes={})", answer.status, sent);
}

Result<std::string> serve_for(dispatch::InboundStream& stream, const Home& home,
                              const WebRecord::ServeFor& request) {
  const auto refuse = [&](const Refusal& refusal) {
    return reply_refusal(stream, "WEB_SERVE_FOR", refusal);
  };
  // A node can ask only on behalf of an endpoint that it hosts itself; naming an audience
  // elsewhere is refused.
  if (!admitted(home, stream, "") ||
      node_hosting_endpoint(home, request.audience) != stream.peer.str()) {
    return refuse(access_refusal());
  }
  // The origin must lead to a message in this node's own outgoing mail, and that message must
  // authorize this audience and path. Without an origin there is nothing to check against, so the
  // request is refused.
  const auto message =
      request.origin ? mail::local_msg_out_in(home, *request.origin) : std::nullopt;
  if (!request.origin ||
      !mail::user_authorized_serve_for(message, request.audience, request.path)) {
    return refuse(access_refusal());
  }
  const Path path(request.path);
  // Tested after the authorization, as is the file's existence, so a peer without it gets only the
  // access refusal and learns nothing about paths here.
  if (!path.is_absolute()) {
    return refuse({"SERVE_FOR_PATH: a relative path has no anchor on this node"});
  }
  if (!os::file_info(path)) return refuse({fmt::format("SERVE_FOR_MISSING: {}", request.path)});
  // The peer may ask for a shorter life than the cap, but not for a longer one.
  const std::uint64_t ttl_ms = std::min(request.ttl_ms, serve_for_ttl_cap_ms);
  // The path is normalized by its text alone, without looking at the disk: "/a/./b/../c" is
  // registered as "/a/c".
  const auto answer = apply_at(home,
                               ServeRequest{ServeRequest::AddScoped{.path = path.lexically_normal(),
                                                                    .origin = request.origin,
                                                                    .ttl_ms = ttl_ms,
                                                                    .audience = request.audience}},
                               os::now_ms());
  if (!answer) return refuse({fmt::format("SERVE_FOR_FAILED: {}", answer.error())});
  // The registry can fail to answer, which is the error above, or answer with a refusal of its
  // own, whose text is passed on.
  if (const auto* refused = std::get_if<ServeResult::Refused>(&*answer)) {
    return refuse({refused->error});
  }
  const auto* registered = std::get_if<ServeResult::Entry>(&*answer);
  if (!registered) return refuse({"SERVE_FOR_UNEXPECTED: the registry answered something else"});
  const auto label = trust::os_hostname();
  if (!label) return refuse({"WEB_NODE_UNKNOWN: the owning node has no hostname to serve under"});
  const auto port = docs_port(ipc::seed_socket_name(home));
  if (!port) return refuse({fmt::format("DOCS_PORT_DISCOVERY_FAILED: {}", port.error())});
  const ServedEntry& entry = registered->entry;
  // The URL carries this node's lowered label and the port that its daemon really holds.
  KIV_TRY(stream.finish(peer::encode_line(
      WebRecord{WebRecord::ServeForReply{.url = entry_url(text::ascii_lower(*label), *port, entry),
                                         .served_name = entry.served_name}})));
  os::report("WEB_SERVE_FOR: stream={} origin={} outcome=registered name={} ttl_ms={} audience={}",
             stream.stream_id, stream.peer, entry.served_name, ttl_ms, request.audience);
  return std::string("Sent(status=200, bytes=0)");
}

}  // namespace

http::Response fetch_via_peer(const std::string& broker_socket, const Home& home,
                              const ProxyTarget& target, const ProxyRequest& request) {
  auto fetched = fetch(broker_socket, home, target, request);
  // Every failure before the reply head ends here as a 502 that names the node.
  if (!fetched) return unavailable(target.label, fetched.error());
  return *std::move(fetched);
}

Result<std::string> serve_web(dispatch::InboundStream& stream, const Home& home) {
  // An opener that does not parse and one of another record kind are treated alike, as a failed
  // rather than a refused request.
  auto first = json::from_value<WebRecord>(stream.opener);
  if (first) {
    if (const auto* web = std::get_if<WebRecord::Web>(&*first)) {
      return serve_web_request(stream, home, *web);
    }
    if (const auto* request = std::get_if<WebRecord::ServeFor>(&*first)) {
      return serve_for(stream, home, *request);
    }
  }
  return reply_refusal(stream, "WEB_STREAM",
                       {"WEB_BAD_REQUEST: the first record is not a web request"});
}

dispatch::Server web_server(const Home& home) {
  // Captures a copy of `home`, so the handler does not depend on the caller's object staying
  // alive.
  return [home](dispatch::InboundStream& stream) { return serve_web(stream, home); };
}

ServeForAnswer request_serve_for(const std::string& broker_socket, const Home& home,
                                 const ProxyTarget& target, const std::string& path,
                                 const std::string& audience, std::uint64_t ttl_ms,
                                 const std::optional<std::string>& origin) {
  const WebRecord record{
      WebRecord::ServeFor{.path = path, .audience = audience, .ttl_ms = ttl_ms, .origin = origin}};
  auto stream = open_and_request(broker_socket, home, target.node, record);
  // Unanswered means that no verdict came from the owner, whether the stream never opened or the
  // reply failed; a decision against the request is returned as Declined.
  if (!stream) return ServeForUnanswered{stream.error()};
  // The deadline bounds the whole wait, not just the silence between records, so the loop below
  // ends even if the owner keeps sending records that are skipped.
  ipc::RecordReader<WebRecord> records(
      (*stream)->broker, (*stream)->id,
      {.quiet_bound = owner_quiet_bound, .deadline = os::Deadline(owner_quiet_bound)});
  while (true) {
    auto next = records.next();
    if (!next) return ServeForUnanswered{fmt::format("the owner did not answer: {}", next.error())};
    if (!*next) return ServeForUnanswered{"the owner did not answer: the stream ended"};
    if (std::holds_alternative<WebRecord::ServeFor>(**next)) continue;
    if (const auto* reply = std::get_if<WebRecord::ServeForReply>(&**next)) {
      return ServeForRegistered{reply->url, reply->served_name};
    }
    if (const auto* err = std::get_if<WebRecord::WebErr>(&**next)) {
      // Keeps the owner's `refused` flag, so the caller can tell an access refusal from a failure
      // on the owner's side.
      return ServeForDeclined{err->message, err->refused};
    }
    return ServeForUnanswered{"the owner answered a different record kind"};
  }
}

}  // namespace kiv::web
