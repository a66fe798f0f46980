/*
 * Passes requests from users' threads to the packet loop, and news back, under one mutex. Users
 * add to `requests_` and wake the loop, which takes the whole batch at once; those that need an
 * answer sleep on `change_`. The end has two steps: `begin_ending` publishes the closure, then
 * `finish_ending` lets `close` return.
 */
#include "link/transport/quic/handoff.h"

#include <algorithm>
#include <utility>

namespace kiv::transport {
namespace {

// How far a writer may run ahead of the packets.
constexpr std::size_t write_ahead = 4 * max_chunk;

}  // namespace

Pipes make_stream_pipes() {
  // What comes in is bounded by flow control.
  return {.out = std::make_shared<Pipe>(write_ahead), .in = std::make_shared<Pipe>(0)};
}

TransportAddr Handoff::remote() const {
  const std::lock_guard lock(mutex_);
  return remote_;
}

Result<Pipes> Handoff::open(os::Deadline deadline) {
  std::unique_lock lock(mutex_);
  const auto settled = [&] { return closure_ || streams_opened_ < streams_allowed_; };
  if (!change_.wait_until(lock, deadline.at(), settled)) {
    return fail(ErrorKind::timed_out, "timed out");
  }
  if (closure_) return fail(closure_->error());
  // Never counted down: with 3 allowed and 3 opened, a fourth waits for a higher total even if the
  // others have finished.
  ++streams_opened_;
  // Called under the lock, so it must not call back in here. The loop cannot take the requests
  // before the stream is among them.
  wake_loop_();
  return requests_.opened.emplace_back(make_stream_pipes());
}

Result<Pipes> Handoff::accept(os::Deadline deadline) {
  std::unique_lock lock(mutex_);
  if (!change_.wait_until(lock, deadline.at(), [&] { return closure_ || !unaccepted_.empty(); })) {
    return fail(ErrorKind::timed_out, "timed out");
  }
  // Streams already queued are still handed out after the closure.
  if (unaccepted_.empty()) return fail(closure_->error());
  Pipes stream = std::move(unaccepted_.front());
  unaccepted_.pop_front();
  wake_acceptors();
  return stream;
}

void Handoff::on_acceptable(Signal signal) {
  const std::lock_guard lock(mutex_);
  on_acceptable_ = std::move(signal);
  wake_acceptors();
}

void Handoff::stir(std::int64_t stream_id) {
  const std::lock_guard lock(mutex_);
  if (requests_.stirred.insert(stream_id).second) wake_loop_();
}

void Handoff::close(Closure closure) {
  std::unique_lock lock(mutex_);
  // A later caller's closure is dropped, but it waits for the same end. The thread that is to call
  // `finish_ending` would wait here for ever.
  if (!requests_.close) requests_.close = std::move(closure);
  wake_loop_();
  change_.wait(lock, [&] { return ended_; });
}

std::optional<Closure> Handoff::closed(os::Deadline deadline) const {
  std::unique_lock lock(mutex_);
  change_.wait_until(lock, deadline.at(), [&] { return closure_.has_value(); });
  return closure_;
}

void Handoff::release() {
  const std::lock_guard lock(mutex_);
  requests_.released = true;
  wake_loop_();
}

std::uint64_t Handoff::ask_back() {
  const std::lock_guard lock(mutex_);
  const std::uint64_t probe = ++probes_asked_;
  if (closure_) return probe;
  requests_.probe = probe;
  wake_loop_();
  return probe;
}

bool Handoff::heard_back_by(std::uint64_t probe, os::Deadline deadline) {
  std::unique_lock lock(mutex_);
  const auto settled = [&] {
    return closure_ || probes_heard_ >= probe || probes_unsent_ >= probe;
  };
  change_.wait_until(lock, deadline.at(), settled);
  // The wait also ends on a closure or an unsent probe, so the count decides; a probe heard before
  // the closure still gives true.
  return probes_heard_ >= probe;
}

Handoff::Requests Handoff::take_requests() {
  const std::lock_guard lock(mutex_);
  return std::exchange(requests_, {});
}

void Handoff::set_remote(TransportAddr remote) {
  const std::lock_guard lock(mutex_);
  remote_ = std::move(remote);
}

void Handoff::allow_streams(std::uint64_t total) {
  const std::lock_guard lock(mutex_);
  streams_allowed_ = total;
  // Waiters for different things share `change_`, so waking just one could wake the wrong one.
  change_.notify_all();
}

void Handoff::heard_back(std::uint64_t probe) {
  const std::lock_guard lock(mutex_);
  probes_heard_ = std::max(probes_heard_, probe);
  change_.notify_all();
}

void Handoff::cannot_ask(std::uint64_t probe) {
  const std::lock_guard lock(mutex_);
  probes_unsent_ = std::max(probes_unsent_, probe);
  change_.notify_all();
}

void Handoff::offer(Pipes stream) {
  const std::lock_guard lock(mutex_);
  unaccepted_.push_back(std::move(stream));
  wake_acceptors();
}

std::deque<Pipes> Handoff::take_unaccepted() {
  const std::lock_guard lock(mutex_);
  return std::exchange(unaccepted_, {});
}

std::vector<Pipes> Handoff::begin_ending(Closure closure) {
  const std::lock_guard lock(mutex_);
  // Set under the same lock that empties `opened`: an `open` either came before, and its pipes are
  // returned here, or it fails. `wake_acceptors` must come after, as it does nothing without a
  // closure or a queued stream.
  closure_ = std::move(closure);
  wake_acceptors();
  return std::exchange(requests_.opened, {});
}

void Handoff::finish_ending() {
  const std::lock_guard lock(mutex_);
  ended_ = true;
  change_.notify_all();
}

void Handoff::wake_acceptors() {
  if (!closure_ && unaccepted_.empty()) return;
  change_.notify_all();
  // Runs under the lock: a signal that called `accept` itself would deadlock.
  if (on_acceptable_) on_acceptable_();
}

}  // namespace kiv::transport
