#include "service/broker/input_writer.h"

#include <tuple>

#include "base/os/environment.h"
#include "base/os/thread.h"
#include "core/home/info_updates.h"

namespace kiv::broker {
namespace {

constexpr std::size_t max_keystroke_size = 64;

}  // namespace

std::size_t input_queue_depth() {
  const std::uint64_t depth = os::env_unsigned("KIV_INPUT_QUEUE_DEPTH").value_or(0);
  return depth != 0 ? depth : 4096;
}

InputWriter::InputWriter(std::shared_ptr<const terminal::PtySession> pty, std::optional<Path> perch,
                         std::size_t depth)
    : pty_(std::move(pty)), perch_(std::move(perch)), queue_(depth) {}

Result<std::shared_ptr<InputWriter>> InputWriter::spawn(
    std::shared_ptr<const terminal::PtySession> pty, std::optional<Path> perch, std::size_t depth) {
  std::shared_ptr<InputWriter> writer(new InputWriter(std::move(pty), std::move(perch), depth));
  KIV_TRY(os::start_detached("session-input", [writer] { writer->run(); }));
  return writer;
}

void InputWriter::run() {
  const auto write = [&](std::string_view bytes) { return pty_->write_input(bytes).has_value(); };
  while (const auto record = queue_.receive()) {
    if (record->hand_over) record->hand_over->before_write();
    bool written = true;
    delivery_.write_through(*record, [&](std::string_view bytes) {
      written = bytes.empty() || write(bytes);
      return written;
    });
    if (record->hand_over) record->hand_over->after_write(written);
    --unwritten_;
  }
}

// A key with nothing ahead of it does not wait for the thread to wake.
os::Sent InputWriter::submit(InputRecord record, os::Deadline room) {
  const bool is_key =
      !record.delivery && !record.hand_over && record.bytes.size() <= max_keystroke_size;
  if (is_key && unwritten_ == 0 && !queue_.closed() && pty_->try_write_input(record.bytes)) {
    return os::Sent::accepted;
  }
  ++unwritten_;
  const os::Sent sent = queue_.send(std::move(record), room);
  if (sent != os::Sent::accepted) --unwritten_;
  return sent;
}

Result<> InputWriter::enqueue_record(InputRecord record, os::Deadline room) {
  const os::Sent sent = submit(std::move(record), room);
  if (sent == os::Sent::closed) {
    return fail(ErrorKind::broken_pipe, "the session takes no more input");
  }
  stamp_backpressure(sent == os::Sent::full);
  if (sent == os::Sent::full) {
    return fail(ErrorKind::would_block, "the session's input queue is full");
  }
  return {};
}

void InputWriter::close() {
  queue_.close();
  stamp_backpressure(false);  // The endpoint's next session would never take it back.
}

void InputWriter::stamp_backpressure(bool on) {
  if (backpressure_.exchange(on) == on || !perch_) return;
  // Whichever of two callers writes last writes the later state.
  const std::lock_guard lock(stamping_);
  std::ignore = home::set_input_backpressure(*perch_, backpressure_ && !queue_.closed());
}

}  // namespace kiv::broker
