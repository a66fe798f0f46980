// Requests that drive the daemon's peer network, with their replies and events. A peer's address
// passes through as the transport wrote it, {"id", "addrs"}; null is no address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "base/json/value.h"
#include "link/ipc/control_messages.h"
#include "link/ipc/operation.h"

namespace kiv::ipc {

// Whether a stream outlives the local connection that opened it.
enum class StreamLifetime { durable, connection_bound };

struct NetStatusReq {
  static constexpr std::string_view frame_kind = "net-status";
};

// What holds for one relay server of the node's: the allocation in use, or why there is none.
struct RelayReport {
  std::string server;
  std::optional<std::string> allocation;
  std::optional<std::string> failure;
  // Why the allocation may be gone, while the server is being asked.
  std::optional<std::string> doubt;
};

struct NetStatusReply {
  static constexpr std::string_view frame_kind = "net-status-reply";
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  json::Value addr;
  std::uint64_t conn_count = 0;
  std::uint64_t streams_held = 0;
  std::uint64_t stream_seats = 0;
  // Each peer connection: {"node": <hex>, "addr": <address record of its path>}, and
  // "unanswered_ms" while the peer has long left what was sent along it unanswered.
  json::Value peers;
  // Why the endpoint could not be bound, while it is not.
  std::optional<std::string> bind_failure;
  // Each relay server that the node was given.
  std::vector<RelayReport> relays;
};

// The path of each peer's connection, which costs a walk over all of them: net-status has none.
struct NetPeersReq {
  static constexpr std::string_view frame_kind = "net-peers";
};

struct NetPeersReply {
  static constexpr std::string_view frame_kind = "net-peers-reply";
  json::Value peers;
};

// Asks each relay server whether it holds the node's allocation still, and each peer whether it
// answers, and waits for them for at most `within_ms` (2 s at the most): a node that sends
// nothing learns of a loss no sooner. A broker of an older release refuses the kind.
struct NetCheckReq {
  static constexpr std::string_view frame_kind = "net-check";
  std::uint64_t within_ms = 1000;
};

// The relay servers as in NetStatusReply, each allocation that its server has not confirmed in
// doubt, and the peers as in NetPeersReply, each that has not answered "unanswered_ms" for at least
// that long.
struct NetCheckReply {
  static constexpr std::string_view frame_kind = "net-check-reply";
  std::vector<RelayReport> relays;
  json::Value peers;
};

struct NetDialReq {
  static constexpr std::string_view frame_kind = "net-dial";
  json::Value addr;
  std::optional<std::uint64_t> op_id;
  std::optional<Minter> minter;
  // A connection that the daemon holds to that node already will do, proved as it is.
  std::optional<bool> reuse;
  // Also an id for the operation that the dial is made for (see core/trust/op_ids.h).
  std::optional<bool> mint_op;
  // Also a stream on the connection, durable, for a request that has but one to make.
  std::optional<bool> open_stream;
};

// A NetDialReq under this kind is answered at once. Its outcome comes as a presence event.
inline constexpr std::string_view net_dial_submit_kind = "net-dial-submit";

struct NetDialSubmitted {
  static constexpr std::string_view frame_kind = "net-dial-submitted";
};

// Connects this node to itself.
struct NetDialLoopbackReq {
  static constexpr std::string_view frame_kind = "net-dial-loopback";
};

struct NetDialed {
  static constexpr std::string_view frame_kind = "net-dialed";
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;  // False for a repeat.
  json::Value remote_addr;
  std::optional<std::string> minted_op;    // When asked for; an older daemon leaves it out.
  std::optional<std::uint64_t> stream_id;  // The same.
};

// Has no reply.
struct NetPresenceSubscribeReq {
  static constexpr std::string_view frame_kind = "net-presence-subscribe";
  std::uint64_t from_seq = 0;
};

namespace presence_kind {
inline constexpr char connected[] = "connected";
inline constexpr char disconnected[] = "disconnected";
inline constexpr char dial_failed[] = "dial-failed";
}  // namespace presence_kind

// A failed dial has connection 0, and is alone in having a reason and an address.
struct NetPresenceEvent {
  static constexpr std::string_view frame_kind = "net-presence-event";
  std::uint64_t seq = 0;
  std::string kind;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::string> reason;
  json::Value remote_addr;
  // When it happened, in Unix milliseconds: its reader may come to it much later.
  std::optional<std::uint64_t> at_ms;
};

struct NetStreamOpenReq {
  static constexpr std::string_view frame_kind = "net-stream-open";
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  std::optional<Minter> minter;
  StreamLifetime lifetime = StreamLifetime::durable;
};

struct NetStreamOpened {
  static constexpr std::string_view frame_kind = "net-stream-opened";
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
};

// Success is answered only when there is an operation id. It goes in a raw frame (raw_frames.h) to
// a broker that has sent the connection a raw NetStreamData.
struct NetStreamSendReq {
  static constexpr std::string_view frame_kind = "net-stream-send";
  std::uint64_t stream_id = 0;
  std::string data;
  std::optional<std::uint64_t> op_id;
  std::optional<Minter> minter;
  bool finish = false;  // These are the last bytes from this side.
};

struct NetSent {
  static constexpr std::string_view frame_kind = "net-sent";
  std::uint64_t stream_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
};

// Has no reply: the stream's data and its end follow.
struct NetStreamSubscribeReq {
  static constexpr std::string_view frame_kind = "net-stream-subscribe";
  std::uint64_t stream_id = 0;
  std::uint64_t from_seq = 0;
  // The data then comes in raw frames; an older broker leaves it unread and sends JSON.
  bool raw_frames = false;
};

struct NetStreamData {
  static constexpr std::string_view frame_kind = "net-stream-data";
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data;
};

struct NetStreamEof {
  static constexpr std::string_view frame_kind = "net-stream-eof";
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;  // One past the last chunk.
};

// The subscriber fell too far behind and has lost its seat: nothing follows until it subscribes
// again, which BrokerClient does by itself.
struct NetStreamHalted {
  static constexpr std::string_view frame_kind = "net-stream-halted";
  std::uint64_t stream_id = 0;
};

// Has the network host type the keys that the stream carries (its Input records, as an attachment
// writes them) into the session, from the start of that chunk on, as they arrive: as the
// connection's own KeysReq would, and only while it holds the session's controller seat and follows
// the stream. The connection's reader then need not wake to pass a key on. It is answered by a
// NetStreamKeysGranted; a broker of an older release refuses the kind.
struct NetStreamKeysReq {
  static constexpr std::string_view frame_kind = "net-stream-keys";
  std::uint64_t stream_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
};

// Not granted when the connection does not follow the stream or hold the seat, or when the ring has
// let that chunk go.
struct NetStreamKeysGranted {
  static constexpr std::string_view frame_kind = "net-stream-keys-granted";
  std::uint64_t stream_id = 0;
  bool granted = false;
};

// Has no reply. Keys that arrive once it has been read are not typed.
struct NetStreamKeysWithdrawReq {
  static constexpr std::string_view frame_kind = "net-stream-keys-withdraw";
  std::uint64_t stream_id = 0;
};

// A key met a refusal, such as the one that a KeysReq would have met, and neither it nor any that
// follow it were typed.
struct NetStreamKeysLapsed {
  static constexpr std::string_view frame_kind = "net-stream-keys-lapsed";
  std::uint64_t stream_id = 0;
  ErrorEvent refusal;
};

// Has the broker write the session's plain live output for this connection's seat, controller's
// or viewer's, straight onto the stream, as the connection would have written it (one attachment
// Output record for each chunk), from chunk `from_seq` on: the connection's reader then need not
// wake to pass it on. Only while the connection follows the stream and has been written all the
// output that its seat was offered, the last of which was the chunk before `from_seq`. It is
// answered by a NetStreamOutputGranted; a broker of an older release refuses the kind.
struct NetStreamOutputReq {
  static constexpr std::string_view frame_kind = "net-stream-output";
  std::uint64_t stream_id = 0;
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
};

// Granted comes ahead of all output that the seat is offered after it. Not granted ("not now") when
// the connection holds no seat or does not follow the stream, or when the seat has been offered
// more meanwhile or has more to write; the connection then reads that first.
struct NetStreamOutputGranted {
  static constexpr std::string_view frame_kind = "net-stream-output-granted";
  std::uint64_t stream_id = 0;
  bool granted = false;
};

// Has no reply but the NetStreamOutputLapsed that ends a grant, if there was one.
struct NetStreamOutputWithdrawReq {
  static constexpr std::string_view frame_kind = "net-stream-output-withdraw";
  std::uint64_t stream_id = 0;
  std::uint64_t session_id = 0;
};

// The grant is over: the stream has been written the output before chunk `next_seq`, and the rest
// comes on the connection, behind this. Anything else for the seat but plain live output, a chunk
// that the stream does not take at once, the seat's end or the stream's, a request for a seat anew
// and a withdrawal end it, ahead of what they bring.
struct NetStreamOutputLapsed {
  static constexpr std::string_view frame_kind = "net-stream-output-lapsed";
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
};

struct NetStreamUnsubscribeReq {
  static constexpr std::string_view frame_kind = "net-stream-unsubscribe";
  std::uint64_t stream_id = 0;
};

struct NetStreamUnsubscribed {
  static constexpr std::string_view frame_kind = "net-stream-unsubscribed";
  std::uint64_t stream_id = 0;
  bool removed = false;
};

struct NetStreamRetireReq {
  static constexpr std::string_view frame_kind = "net-stream-retire";
  std::uint64_t stream_id = 0;
  bool terminal = false;
};

struct NetStreamRetired {
  static constexpr std::string_view frame_kind = "net-stream-retired";
  std::uint64_t stream_id = 0;
  bool removed = false;
};

struct NetStreamOpenerReq {
  static constexpr std::string_view frame_kind = "net-stream-opener";
  std::uint64_t stream_id = 0;
};

struct NetStreamOpenerReply {
  static constexpr std::string_view frame_kind = "net-stream-opener-reply";
  std::uint64_t stream_id = 0;
  std::optional<std::string> opener;  // The first bytes that the stream carried.
};

struct NetStreamsReq {
  static constexpr std::string_view frame_kind = "net-streams";
};

struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;  // By the peer.
  bool initiated_locally = false;
  std::uint64_t floor_seq = 0;  // The oldest chunk that can still be replayed.
  StreamLifetime lifetime = StreamLifetime::durable;
  // All that the stream carried, once the peer has ended it having sent one line alone: a server
  // can then read it from here, and need not subscribe.
  std::optional<std::string> whole;
};

struct NetStreamsReply {
  static constexpr std::string_view frame_kind = "net-streams-reply";
  std::vector<NetStreamInfo> streams;
  // Each listing is numbered above the one before, whichever way it goes out. An older daemon
  // leaves the number out.
  std::optional<std::uint64_t> number;
};

// Has no reply: a NetStreamsChanged follows whenever the listing has a new stream to serve, and
// brings the listing.
struct NetStreamsWatchReq {
  static constexpr std::string_view frame_kind = "net-streams-watch";
};

struct NetStreamsChanged {
  static constexpr std::string_view frame_kind = "net-streams-changed";
  // The listing as the news went out, so that the watcher need not ask for it. An older daemon
  // leaves it out.
  std::optional<std::vector<NetStreamInfo>> streams;
  std::optional<std::uint64_t> number;  // The listing's, as in NetStreamsReply.
};

struct NetReactorDiagReq {
  static constexpr std::string_view frame_kind = "net-reactor-diag";
};

// Its payload is an object of whatever the network host can tell.
inline constexpr std::string_view net_reactor_diag_reply_kind = "net-reactor-diag-reply";

const json::Names<StreamLifetime>& shape_of(json::For<StreamLifetime>);
const json::Shape<RelayReport>& shape_of(json::For<RelayReport>);
const json::Shape<NetStatusReply>& shape_of(json::For<NetStatusReply>);
const json::Shape<NetDialReq>& shape_of(json::For<NetDialReq>);
const json::Shape<NetDialed>& shape_of(json::For<NetDialed>);
const json::Shape<NetPresenceSubscribeReq>& shape_of(json::For<NetPresenceSubscribeReq>);
const json::Shape<NetPresenceEvent>& shape_of(json::For<NetPresenceEvent>);
const json::Shape<NetStreamOpenReq>& shape_of(json::For<NetStreamOpenReq>);
const json::Shape<NetStreamOpened>& shape_of(json::For<NetStreamOpened>);
const json::Shape<NetStreamSendReq>& shape_of(json::For<NetStreamSendReq>);
const json::Shape<NetSent>& shape_of(json::For<NetSent>);
const json::Shape<NetStreamSubscribeReq>& shape_of(json::For<NetStreamSubscribeReq>);
const json::Shape<NetStreamData>& shape_of(json::For<NetStreamData>);
const json::Shape<NetStreamEof>& shape_of(json::For<NetStreamEof>);
const json::Shape<NetStreamHalted>& shape_of(json::For<NetStreamHalted>);
const json::Shape<NetStreamKeysReq>& shape_of(json::For<NetStreamKeysReq>);
const json::Shape<NetStreamKeysGranted>& shape_of(json::For<NetStreamKeysGranted>);
const json::Shape<NetStreamKeysWithdrawReq>& shape_of(json::For<NetStreamKeysWithdrawReq>);
const json::Shape<NetStreamKeysLapsed>& shape_of(json::For<NetStreamKeysLapsed>);
const json::Shape<NetStreamOutputReq>& shape_of(json::For<NetStreamOutputReq>);
const json::Shape<NetStreamOutputGranted>& shape_of(json::For<NetStreamOutputGranted>);
const json::Shape<NetStreamOutputWithdrawReq>& shape_of(json::For<NetStreamOutputWithdrawReq>);
const json::Shape<NetStreamOutputLapsed>& shape_of(json::For<NetStreamOutputLapsed>);
const json::Shape<NetStreamUnsubscribeReq>& shape_of(json::For<NetStreamUnsubscribeReq>);
const json::Shape<NetStreamUnsubscribed>& shape_of(json::For<NetStreamUnsubscribed>);
const json::Shape<NetStreamRetireReq>& shape_of(json::For<NetStreamRetireReq>);
const json::Shape<NetStreamRetired>& shape_of(json::For<NetStreamRetired>);
const json::Shape<NetStreamOpenerReq>& shape_of(json::For<NetStreamOpenerReq>);
const json::Shape<NetStreamOpenerReply>& shape_of(json::For<NetStreamOpenerReply>);
const json::Shape<NetStreamInfo>& shape_of(json::For<NetStreamInfo>);
const json::Shape<NetStreamsReply>& shape_of(json::For<NetStreamsReply>);
const json::Shape<NetStreamsChanged>& shape_of(json::For<NetStreamsChanged>);
const json::Shape<NetPeersReply>& shape_of(json::For<NetPeersReply>);
const json::Shape<NetCheckReq>& shape_of(json::For<NetCheckReq>);
const json::Shape<NetCheckReply>& shape_of(json::For<NetCheckReply>);

}  // namespace kiv::ipc
