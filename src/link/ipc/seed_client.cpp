/*
 * Sends one frame to the daemon on a connection of its own and reads one frame back, so calls
 * share no state. ping, put_seed and take_seed go through seed_exchange, while request_stop first
 * gets the daemon's agreement and then pings until nobody answers.
 */
#include "link/ipc/seed_client.h"

#include "link/ipc/handshake.h"
#include "link/ipc/seed_messages.h"

namespace kiv::ipc {
namespace {

using namespace std::chrono_literals;

constexpr auto reply_bound = 5s;
constexpr auto stop_connect_bound = 2s;
constexpr auto barrier_pause = 10ms;

// One deadline covers both the write and the read, so a slow write leaves less time for the reply.
Result<Envelope> exchange_on(FrameStream& stream, const Frame& request, os::Deadline deadline) {
  KIV_TRY(stream.write_frame(request, deadline));
  return stream.read_frame(deadline);
}

Result<> ask_to_stop(std::string_view socket_name) {
  auto stream = connect_local(socket_name, stop_connect_bound);
  if (!stream && stream.error().kind == ErrorKind::timed_out) {
    return fail(ErrorKind::timed_out,
                "seed stop-path connect exceeded the bound (busy-name teardown window)");
  }
  if (!stream) return fail(std::move(stream).error());
  if (KIV_TRY(exchange_on(*stream, StopReq{}, reply_bound)).is<Stopping>()) return {};
  return fail(ErrorKind::invalid_data, "expected stopping ack");
}

}  // namespace

Result<Envelope> seed_exchange(std::string_view socket_name, const Frame& request,
                               os::Deadline deadline) {
  FrameStream stream = KIV_TRY(connect_local(socket_name, deadline));
  return exchange_on(stream, request, deadline);
}

Result<> ping(std::string_view socket_name, os::Deadline deadline) {
  if (KIV_TRY(seed_exchange(socket_name, Ping{}, deadline)).is<Pong>()) return {};
  return fail(ErrorKind::invalid_data, "expected pong");
}

Result<> put_seed(std::string_view socket_name, const home::Seed& seed) {
  KIV_TRY(seed_exchange(socket_name, Frame(seed_put_kind, seed), reply_bound));
  return {};
}

// Success may still mean an empty optional: the daemon answered but had no seed to give.
Result<std::optional<home::Seed>> take_seed(std::string_view socket_name, os::Pid parent_pid) {
  Envelope reply = KIV_TRY(seed_exchange(socket_name, TakeReq{parent_pid}, reply_bound));
  return KIV_TRY(reply.take<home::SeedResult>()).seed;
}

Result<> request_stop(std::string_view socket_name, os::Duration barrier) {
  KIV_TRY(ask_to_stop(socket_name));
  // The deadline is set once, before the first round. Each round pings before it looks at the
  // deadline, so even a barrier of zero gets one ping.
  for (const os::Deadline deadline = barrier;; os::sleep_for(barrier_pause)) {
    const auto answered = ping(socket_name);
    // A time-out means that somebody still holds the socket, so the wait goes on. Another error is
    // taken as the socket let go.
    if (!answered && answered.error().kind != ErrorKind::timed_out) return {};
    if (deadline.passed()) {
      return fail(ErrorKind::timed_out,
                  "daemon acked stopping but kept answering past the stop barrier");
    }
  }
}

}  // namespace kiv::ipc
