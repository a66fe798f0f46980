#include "link/ipc/broker_conn.h"

#include <unistd.h>

#include <utility>

#include "base/os/environment.h"
#include "base/os/output.h"
#include "link/ipc/lifecycle_log.h"

namespace kiv::ipc {
namespace {

constexpr std::size_t max_labels_size = 240;
// A Unix socket takes this much in one piece or not at all.
constexpr std::size_t max_atomic_write = 1024;
constexpr std::string_view ellipsis = "…";

constinit std::atomic<std::uint64_t> next_conn_id = 1;

Error overrun_error() {
  return {ErrorKind::timed_out, "broker conn write exceeded its bound (conn poisoned + aborted)"};
}

Error poisoned_error() {
  return {ErrorKind::broken_pipe,
          "broker conn poisoned (bounded write retired the physical connection)"};
}

}  // namespace

os::Duration client_write_bound() {
  return os::from_ms(os::env_unsigned("KIV_BRAIN_WRITE_DEADLINE_MS").value_or(15'000));
}

BrokerConn::BrokerConn(os::Socket socket, os::Duration bound)
    : id_(next_conn_id++), bound_(bound), stream_(std::move(socket)) {}

BrokerConn::~BrokerConn() {
  if (health_ == Health::sound) {
    LifecycleLog::of_process().count_clean_close();
  } else {
    lifecycle("transport-close",
              fmt::format("poisoned=true timed_out={}", health_ == Health::overran));
  }
}

Result<> BrokerConn::write(const Frame& frame) {
  const os::Deadline deadline = bound_;
  KIV_TRY(await_turn(deadline));
  return write_in_turn(frame, deadline);
}

Result<bool> BrokerConn::write_gated(const Frame& frame, const std::atomic<std::uint64_t>& gate,
                                     std::uint64_t expected) {
  const os::Deadline deadline = bound_;
  KIV_TRY(await_turn(deadline));
  if (gate != expected) {
    end_turn();
    return false;
  }
  KIV_TRY(write_in_turn(frame, deadline));
  return true;
}

bool BrokerConn::try_write(const Frame& frame) {
  const std::string_view bytes = frame.bytes();
  if (bytes.size() > max_atomic_write || !take_free_turn()) return false;
  if (first_write_.empty()) note_first_write();
  const ssize_t count = ::write(stream_.socket().fd().get(), bytes.data(), bytes.size());
  const bool is_whole = std::cmp_equal(count, bytes.size());
  if (count > 0 && !is_whole) poison({ErrorKind::other, "a frame was cut short"});
  end_turn();
  return is_whole;
}

bool BrokerConn::take_free_turn() {
  const std::lock_guard lock(mutex_);
  if (health_ != Health::sound || turns_taken_ != turns_ended_) return false;
  ++turns_taken_;
  return true;
}

// With a plain mutex, a thread that streams output could keep a reply out until its bound ran out.
// Nobody leaves the queue without poisoning the connection, so no turn is ever left unused.
Result<> BrokerConn::await_turn(os::Deadline deadline) {
  std::unique_lock lock(mutex_);
  const std::uint64_t turn = turns_taken_++;
  const bool in_time = turn_ended_.wait_until(
      lock, deadline.at(), [&] { return health_ != Health::sound || turns_ended_ == turn; });
  if (health_ != Health::sound) return fail(poisoned_error());
  lock.unlock();
  if (!in_time) return fail(poison(overrun_error()));
  return {};
}

void BrokerConn::end_turn() {
  const std::lock_guard lock(mutex_);
  ++turns_ended_;
  turn_ended_.notify_all();
}

Result<> BrokerConn::write_in_turn(const Frame& frame, os::Deadline deadline) {
  if (first_write_.empty()) note_first_write();
  if (auto written = stream_.write_frame(frame, deadline); !written) {
    return fail(poison(std::move(written).error()));
  }
  end_turn();
  if (health() == Health::overran) return fail(overrun_error());
  return {};
}

void BrokerConn::note_first_write() {
  LifecycleLog::of_process().count_start();
  const std::lock_guard lock(mutex_);
  first_write_ = log_stamp("first_write_");
}

// Gives the error for the caller, whose own failure may only be the echo of another's overrun.
Error BrokerConn::poison(Error cause) {
  std::unique_lock lock(mutex_);
  const bool is_first = health_ == Health::sound;
  if (is_first) health_ = cause.kind == ErrorKind::timed_out ? Health::overran : Health::failed;
  const bool overran = health_ == Health::overran;
  turn_ended_.notify_all();
  lock.unlock();

  stream_.socket().shutdown();
  if (is_first && overran) {
    os::report(
        "CONN_WRITE_POISONED: {} — physical broker conn retired: a write exceeded its {}ms bound; "
        "in-flight I/O aborted, conn never reused",
        attribution(), os::to_ms(bound_));
  } else if (is_first) {
    os::report(
        "CONN_WRITE_RETIRED: {} — organic write failure ({}: {}); physical broker conn poisoned + "
        "retired, never reused (same retire behavior as POISONED — only the failure class differs)",
        attribution(), kind_name(cause.kind), cause);
  }
  return overran ? overrun_error() : std::move(cause);
}

BrokerConn::Health BrokerConn::health() const {
  const std::lock_guard lock(mutex_);
  return health_;
}

bool BrokerConn::poisoned() const { return health() != Health::sound; }

void BrokerConn::describe(std::string_view label) {
  const std::lock_guard lock(mutex_);
  if (labels_.ends_with(ellipsis)) return;
  if (labels_.size() + label.size() >= max_labels_size) {
    labels_ += ellipsis;
    return;
  }
  if (!labels_.empty()) labels_ += ' ';
  labels_ += label;
}

std::string BrokerConn::attribution() const {
  const std::lock_guard lock(mutex_);
  return fmt::format("conn={} {} {} {}", id_, labels_.empty() ? "role=unattributed" : labels_,
                     log_stamp(), first_write_.empty() ? "first_write=none" : first_write_);
}

void BrokerConn::lifecycle(std::string_view event, std::string_view detail) const {
  os::report("CONN_LIFECYCLE: {} event={}{}{}", attribution(), event, detail.empty() ? "" : " ",
             detail);
}

}  // namespace kiv::ipc
