#include "service/dispatch/worker.h"

#include <poll.h>

#include <tuple>
#include <utility>

#include "base/os/environment.h"
#include "base/os/thread.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/refusal.h"

namespace kiv::dispatch {
namespace {

using namespace std::chrono_literals;
using Kind = DispatchOutcome::Kind;

constexpr os::Duration call_bound = 30s;

// What a test valve fails with: a seat that the daemon could not give.
DispatchOutcome seat_busy(std::string detail) {
  return {.kind = Kind::failed, .detail = std::move(detail), .busy = true};
}

DispatchOutcome outcome_before_serving(const Error& error) {
  if (ipc::refusal_of(error) != ipc::Refusal::no_such_stream) return DispatchOutcome::failed(error);
  return {Kind::gone, "terminal pre-serve: row already gone"};
}

Result<std::string> read_first_line(ipc::BrokerClient& broker, const ipc::NetStreamInfo& info) {
  ipc::StreamReader chunks(
      broker, info.stream_id,
      {.from_seq = info.floor_seq, .quiet_bound = call_bound, .deadline = broker.call_deadline()});
  std::string line;
  while (const auto chunk = KIV_TRY(chunks.next())) {
    const std::size_t end = chunk->find('\n');
    line.append(*chunk, 0, end);
    if (end != std::string::npos || line.size() > peer::max_line_bytes) break;
  }
  KIV_TRY(broker.net_stream_unsubscribe(info.stream_id));
  return line;
}

// A connection that served a stream to its end may serve the next, unless something is left on
// it: an event it has yet to read, or the broker's hang-up.
bool fit_for_the_next(const ipc::BrokerClient& broker) {
  if (broker.has_pending()) return false;
  pollfd ready{.fd = broker.fd().get(), .events = POLLIN, .revents = 0};
  return ::poll(&ready, 1, 0) == 0;
}

}  // namespace

Result<ipc::BrokerClient> connect(std::string_view socket_name) {
  return ipc::connect_retry(socket_name, call_bound);
}

bool Valve::strikes() {
  std::uint64_t left = left_;
  while (left > 0 && !left_.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

Worker::Worker(std::string socket_name, FamilyTable families)
    : socket_name_(std::move(socket_name)),
      families_(std::move(families)),
      transient_valve_(os::env("KIV_DISPATCH_INJECT_TRANSIENT_ONCE") ? 1 : 0),
      busy_valve_(os::env("KIV_DISPATCH_INJECT_SEATBLOCKED_ONCE") ? 1 : 0),
      registry_valve_(os::env_unsigned("KIV_DISPATCH_INJECT_REGISTRY_SEATBLOCKED").value_or(0)) {}

WorkerReport Worker::run(const ipc::NetStreamInfo& info, const std::function<void()>& on_attach,
                         std::optional<ipc::BrokerClient>& held) {
  if (transient_valve_.strikes()) {
    return {
        DispatchOutcome::failed({.text = "injected transient worker-start failure (test valve)"})};
  }
  if (busy_valve_.strikes()) return {seat_busy("injected subscriber busy failure (test valve)")};

  std::optional<ipc::BrokerClient> broker = std::exchange(held, std::nullopt);
  if (!broker || !fit_for_the_next(*broker)) {
    auto connected = connect(socket_name_);
    if (!connected) return {DispatchOutcome::failed(connected.error())};
    broker.emplace(*std::move(connected));
  }
  WorkerReport report = serve_on(*broker, info, on_attach);
  if (report.retired && report.outcome.kind == Kind::served && fit_for_the_next(*broker)) {
    held = std::move(broker);
  }
  return report;
}

WorkerReport Worker::serve_on(ipc::BrokerClient& broker, const ipc::NetStreamInfo& info,
                              const std::function<void()>& on_attach) {
  const auto line = first_line(broker, info);
  if (!line) return {outcome_before_serving(line.error())};
  auto opener = json::parse(*line);
  auto peer = NodeId::parse(info.remote_id_hex);
  if (!opener || !peer) return {};

  const StreamFamily family = classify_first_line(*opener);
  WorkerReport report{.family = family, .endpoint = addressed_endpoint(family, *opener)};
  if (family == StreamFamily::registry && registry_valve_.strikes()) {
    report.outcome = seat_busy("injected subscriber busy failure (registry test valve)");
  } else if (family == StreamFamily::attach && info.finished) {
    report.outcome = {Kind::served, "finished attach: terminal, retired unserved"};
  } else {
    if (family == StreamFamily::attach) on_attach();
    InboundStream stream{broker,         info.stream_id,     *std::move(peer),
                         info.floor_seq, *std::move(opener), info.whole};
    report.outcome = serve(stream, family, report.retired);
  }
  return report;
}

Result<std::string> Worker::first_line(ipc::BrokerClient& broker,
                                       const ipc::NetStreamInfo& info) const {
  // A stream that the peer ended after its first line is listed with it.
  if (info.whole) return info.whole->substr(0, info.whole->find('\n'));
  auto opener = broker.net_stream_opener(info.stream_id);
  if (opener && *opener) return **std::move(opener);
  if (opener) return fail("stream {}: opener not pinned yet", info.stream_id);
  if (ipc::refusal_of(opener.error()) != ipc::Refusal::unknown_command_kind) {
    return fail(opener.error());
  }
  // An older broker. The chunks that follow the line must not come on the server's connection.
  ipc::BrokerClient scout = KIV_TRY(connect(socket_name_));
  return read_first_line(scout, info);
}

DispatchOutcome Worker::serve(InboundStream& stream, StreamFamily family, bool& retired) const {
  const Server* server = families_.find(family);
  if (!server) return {};
  Result<std::string> served;
  if (auto ran = os::catch_fault([&] { served = (*server)(stream); }); !ran) {
    served = fail(ran.error());
  }
  // On the server's own connection, where it cannot overtake the reply.
  if (served && family != StreamFamily::attach) {
    retired = stream.broker.net_stream_retire_with(stream.stream_id, /*terminal=*/true).has_value();
  }
  if (!stream.whole) std::ignore = stream.broker.net_stream_unsubscribe(stream.stream_id);
  return served ? DispatchOutcome{Kind::served, *std::move(served)}
                : DispatchOutcome::failed(served.error());
}

}  // namespace kiv::dispatch
