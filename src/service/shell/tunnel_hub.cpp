#include "service/shell/tunnel_hub.h"

#include <sys/socket.h>

#include <variant>

#include "base/os/socket.h"
#include "base/os/thread.h"
#include "link/ipc/accept_loop.h"
#include "link/ipc/broker_conn.h"
#include "link/ipc/handshake.h"
#include "link/ipc/socket_names.h"
#include "service/shell/link_token.h"

namespace kiv::shell {
namespace {

std::string pair_key(std::string_view owner, std::string_view shell_id) {
  return fmt::format("{}/{}", owner, shell_id);
}

Error no_stream() { return {ErrorKind::not_found, "no such tunnel stream (closed?)"}; }

ipc::Frame sent_reply(const Result<>& sent) {
  return TunnelSent{.error = sent ? std::nullopt : std::optional(sent.error().text),
                    .raw_frames = true};
}

// A frame, or the parts of a raw one.
using Answer = std::variant<ipc::Frame, ipc::RawBody>;

Answer received_reply(Result<Received> received, bool raw) {
  if (!received) return TunnelRecvResult{.error = received.error().text};
  TunnelRecvResult result{.data = std::move(received->bytes), .finished = received->finished};
  if (raw) return raw_body(std::move(result));
  return ipc::Frame(result);
}

Result<std::optional<Answer>> answer(TunnelHub& hub, ipc::Envelope request) {
  if (request.is<TunnelEnsureReq>()) {
    auto asked = KIV_TRY(request.take<TunnelEnsureReq>());
    const TunnelStreams streams = hub.ensure(asked.owner, asked.shell_id, std::move(asked.token));
    return Answer(TunnelEnsured{std::vector{streams.owner, streams.shell}, std::nullopt});
  }
  if (request.is<TunnelResolveReq>()) {
    const auto asked = KIV_TRY(request.take<TunnelResolveReq>());
    return Answer(TunnelResult{hub.resolve(asked.owner, asked.shell_id, asked.end, asked.token)});
  }
  if (request.is<TunnelSendReq>()) {
    auto asked = KIV_TRY(request.raw ? tunnel_send_of(*std::move(request.raw))
                                     : request.take<TunnelSendReq>());
    return sent_reply(hub.send(asked.stream_id, std::move(asked.data), asked.finish));
  }
  if (request.is<TunnelRecvReq>()) {
    const auto asked = KIV_TRY(request.take<TunnelRecvReq>());
    return received_reply(hub.recv(asked.stream_id), asked.raw_frames);
  }
  if (request.is<TunnelClearReq>()) {
    const auto asked = KIV_TRY(request.take<TunnelClearReq>());
    hub.clear(asked.owner, asked.shell_id);
  }
  return std::nullopt;  // A kind from a newer caller is passed over.
}

}  // namespace

TunnelStreams TunnelHub::ensure(std::string_view owner, std::string_view shell_id,
                                std::string token) {
  const std::string key = pair_key(owner, shell_id);
  const std::lock_guard lock(mutex_);
  retire_locked(key);
  const TunnelStreams streams{next_stream_, next_stream_ + 1};
  next_stream_ += 2;
  inboxes_[streams.owner] = Inbox{.peer = streams.shell};
  inboxes_[streams.shell] = Inbox{.peer = streams.owner};
  pairs_.emplace(key, Pair{std::move(token), streams});
  return streams;
}

std::optional<std::uint64_t> TunnelHub::resolve(std::string_view owner, std::string_view shell_id,
                                                TunnelEnd end, std::string_view token) const {
  const std::lock_guard lock(mutex_);
  const auto found = pairs_.find(pair_key(owner, shell_id));
  if (found == pairs_.end() || !same_token(found->second.token, token)) return std::nullopt;
  return end == TunnelEnd::owner ? found->second.streams.owner : found->second.streams.shell;
}

void TunnelHub::clear(std::string_view owner, std::string_view shell_id) {
  const std::lock_guard lock(mutex_);
  retire_locked(pair_key(owner, shell_id));
}

void TunnelHub::retire_locked(const std::string& key) {
  const auto found = pairs_.find(key);
  if (found == pairs_.end()) return;
  inboxes_.erase(found->second.streams.owner);
  inboxes_.erase(found->second.streams.shell);
  pairs_.erase(found);
  changed_.notify_all();
}

TunnelHub::Inbox* TunnelHub::inbox_written_by_locked(std::uint64_t stream) {
  const auto own = inboxes_.find(stream);
  if (own == inboxes_.end()) return nullptr;
  const auto peer = inboxes_.find(own->second.peer);
  return peer == inboxes_.end() ? nullptr : &peer->second;
}

Result<> TunnelHub::send(std::uint64_t stream, std::string bytes, bool finish) {
  if (bytes.size() > limits_.chunk_bytes) {
    return fail(ErrorKind::invalid_input, "a send takes at most {} bytes", limits_.chunk_bytes);
  }
  const auto deadline = std::chrono::steady_clock::now() + limits_.send_patience;
  std::unique_lock lock(mutex_);
  while (true) {
    Inbox* inbox = inbox_written_by_locked(stream);
    if (!inbox) return fail(no_stream());
    if (inbox->finished) return fail(ErrorKind::invalid_input, "the stream has ended");
    if (inbox->bytes.empty() || inbox->bytes.size() + bytes.size() <= limits_.queue_bytes) {
      // A chunk that finds the queue empty is the queue: a reader that keeps up costs no copy.
      if (inbox->bytes.empty()) {
        inbox->bytes = std::move(bytes);
      } else {
        inbox->bytes += bytes;
      }
      inbox->finished = finish;
      changed_.notify_all();
      return {};
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return fail(ErrorKind::timed_out, "the other end has read nothing for {} s",
                  std::chrono::duration_cast<std::chrono::seconds>(limits_.send_patience).count());
    }
  }
}

Result<Received> TunnelHub::recv(std::uint64_t stream) {
  const auto deadline = std::chrono::steady_clock::now() + limits_.recv_wait;
  std::unique_lock lock(mutex_);
  while (true) {
    const auto found = inboxes_.find(stream);
    if (found == inboxes_.end()) return fail(no_stream());
    Inbox& inbox = found->second;
    if (!inbox.bytes.empty() || inbox.finished || std::chrono::steady_clock::now() >= deadline) {
      Received received{std::exchange(inbox.bytes, {}), inbox.finished};
      changed_.notify_all();
      return received;
    }
    changed_.wait_until(lock, deadline);
  }
}

Result<> handle_tunnel_conn(TunnelHub& hub, os::Socket socket) {
  std::ignore = os::set_option(socket.fd(), SOL_SOCKET, SO_SNDBUF, tunnel_socket_buffer);
  ipc::FrameStream stream(std::move(socket));
  KIV_TRY(ipc::recv_hello(stream));
  while (true) {
    auto request = stream.read_frame();
    if (!request) return {};
    const auto reply = KIV_TRY(answer(hub, *std::move(request)));
    if (!reply) continue;
    const os::Deadline bound = ipc::client_write_bound();
    if (const auto* raw = std::get_if<ipc::RawBody>(&*reply)) {
      KIV_TRY(stream.write_raw(*raw, bound));
    } else {
      KIV_TRY(stream.write_frame(std::get<ipc::Frame>(*reply), bound));
    }
  }
}

Result<> start_tunnel_hub(const Home& home, const std::shared_ptr<TunnelHub>& hub) {
  os::Listener listener = KIV_TRY(os::Listener::bind_abstract(ipc::tunnel_socket_name(home)));
  return ipc::accept_for_good(std::move(listener), "tunnel-conn", [hub](os::Socket socket) {
    std::ignore = handle_tunnel_conn(*hub, std::move(socket));
  });
}

}  // namespace kiv::shell
