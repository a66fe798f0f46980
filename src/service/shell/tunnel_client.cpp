#include "service/shell/tunnel_client.h"

#include <sys/socket.h>

#include <span>

#include "base/os/socket.h"
#include "link/ipc/handshake.h"
#include "link/ipc/socket_names.h"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;

// As much as the hub's queue holds, so that a reader that comes to a full queue takes all of it at
// once. Under the frame limit even in base64, and within the hub's bound on one send.
constexpr std::size_t send_chunk = TunnelLimits{}.queue_bytes;
static_assert(send_chunk <= TunnelLimits{}.chunk_bytes && send_chunk * 4 / 3 < ipc::max_frame_size);
// The hub answers a send within its own patience, which is shorter.
constexpr auto reply_budget = 60s;

Result<ipc::FrameStream> connect_tunnel(const Home& home) {
  ipc::FrameStream stream =
      KIV_TRY(ipc::connect_local(ipc::tunnel_socket_name(home), reply_budget));
  std::ignore = os::set_option(stream.socket().fd(), SOL_SOCKET, SO_SNDBUF, tunnel_socket_buffer);
  return stream;
}

template <class Reply>
Result<Reply> exchange(ipc::FrameStream& stream, const ipc::Frame& request) {
  const os::Deadline deadline = reply_budget;
  KIV_TRY(stream.write_frame(request, deadline));
  ipc::Envelope reply = KIV_TRY(stream.read_frame(deadline));
  return reply.take<Reply>();
}

template <class Reply>
Result<Reply> call(const Home& home, const ipc::Frame& request) {
  ipc::FrameStream stream = KIV_TRY(connect_tunnel(home));
  return exchange<Reply>(stream, request);
}

// Up to a chunk; less only at the end of the input. Read straight into the chunk's own memory,
// which nothing fills first.
Result<std::string> read_chunk(os::FdRef input) {
  std::string chunk;
  Result<> read;
  chunk.resize_and_overwrite(send_chunk, [&](char* data, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
      auto got = os::read_some(input, std::span(data + filled, size - filled));
      if (!got) {
        read = fail(std::move(got).error());
        break;
      }
      if (*got == 0) break;
      filled += *got;
    }
    return filled;
  });
  KIV_TRY(std::move(read));
  return chunk;
}

// A connection's sends, raw once the hub has said that it reads them. The first send of all is
// then an empty one that asks, for it costs nothing, and a chunk in base64 would.
class Sender {
 public:
  Sender(ipc::FrameStream& stream, std::uint64_t id) : stream_(stream), id_(id) {}

  Result<> send(std::string bytes, bool finish) {
    if (!asked_) {
      asked_ = true;
      KIV_TRY(send(std::string(), false));
    }
    TunnelSendReq request{.stream_id = id_, .data = std::move(bytes), .finish = finish};
    const os::Deadline deadline = reply_budget;
    if (raw_) {
      KIV_TRY(stream_.write_raw(raw_body(std::move(request)), deadline));
    } else {
      KIV_TRY(stream_.write_frame(request, deadline));
    }
    const auto sent = KIV_TRY(KIV_TRY(stream_.read_frame(deadline)).take<TunnelSent>());
    if (sent.error) return fail(ErrorKind::other, "{}", *sent.error);
    raw_ = sent.raw_frames;
    return {};
  }

 private:
  ipc::FrameStream& stream_;
  const std::uint64_t id_;
  bool asked_ = false;
  bool raw_ = false;
};

}  // namespace

Result<TunnelStreams> tunnel_ensure(const Home& home, const ShellRef& shell,
                                    std::string_view token) {
  const auto ensured = KIV_TRY(call<TunnelEnsured>(
      home, TunnelEnsureReq{shell.owner.str(), shell.shell.str(), std::string(token)}));
  if (ensured.streams && ensured.streams->size() == 2) {
    return TunnelStreams{(*ensured.streams)[0], (*ensured.streams)[1]};
  }
  if (ensured.error) return fail(ErrorKind::other, "{}", *ensured.error);
  return fail(ErrorKind::invalid_data, "tunnel ensure: empty reply");
}

Result<std::optional<std::uint64_t>> tunnel_resolve(const Home& home, const ShellRef& shell,
                                                    TunnelEnd end, std::string_view token) {
  const TunnelResolveReq request{shell.owner.str(), shell.shell.str(), end, std::string(token)};
  return KIV_TRY(call<TunnelResult>(home, request)).stream_id;
}

Result<> tunnel_clear(const Home& home, const ShellRef& shell) {
  ipc::FrameStream stream = KIV_TRY(connect_tunnel(home));
  return stream.write_frame(TunnelClearReq{shell.owner.str(), shell.shell.str()}, reply_budget);
}

Result<std::uint64_t> tunnel_send_all(const Home& home, std::uint64_t stream, os::FdRef input,
                                      bool finish) {
  auto connected = connect_tunnel(home);
  if (!connected) return fail(with_context("send", std::move(connected).error()));
  Sender sender(*connected, stream);
  std::uint64_t total = 0;
  // What the reader got is then only the start of the input: say how much of it.
  const auto cut_short = [&](std::string_view step, Error error) {
    error = with_context(step, std::move(error));
    if (total > 0) error.text += fmt::format(" ({} bytes went in before it)", total);
    return fail(std::move(error));
  };
  while (true) {
    auto chunk = read_chunk(input);
    if (!chunk) return cut_short("stdin read", std::move(chunk).error());
    const bool last = chunk->size() < send_chunk;
    if (!chunk->empty() || (last && finish)) {
      const std::size_t size = chunk->size();
      auto sent = sender.send(*std::move(chunk), last && finish);
      if (!sent) return cut_short("send", std::move(sent).error());
      total += size;
    }
    if (last) return total;
  }
}

Result<Received> tunnel_recv(const Home& home, std::uint64_t stream) {
  ipc::FrameStream connected = KIV_TRY(connect_tunnel(home));
  const os::Deadline deadline = reply_budget;
  KIV_TRY(connected.write_frame(TunnelRecvReq{.stream_id = stream, .raw_frames = true}, deadline));
  ipc::Envelope reply = KIV_TRY(connected.read_frame(deadline));
  auto received =
      KIV_TRY(reply.raw ? recv_result_of(*std::move(reply.raw)) : reply.take<TunnelRecvResult>());
  if (received.error) return fail(ErrorKind::not_found, "{}", *received.error);
  return Received{std::move(received.data), received.finished};
}

}  // namespace kiv::shell
