/*
 * Carries a stream's bytes from a writer to a reader through a queue of chunks, under one mutex.
 * Writers either wait for room, or try once, or put bytes in and announce them later; readers
 * either wait in read() or take a chunk at a time. The writer's side ends with `ending_`, cleanly
 * or with an error, and the reader's with `refusal_`, which drops what is queued. Bytes that leave
 * the queue add up in `consumed_` until progress() collects them.
 */
#include "link/transport/pipe.h"

#include <algorithm>
#include <utility>

#include "link/transport/ready_queue.h"
#include "link/transport/spare_chunks.h"

namespace kiv::transport {
namespace {

// What a person types, and what a program echoes; more goes at the pace of the reader's own thread.
constexpr std::size_t few_bytes = 4096;

}  // namespace

Error stream_reset() { return {ErrorKind::connection_reset, "stream reset by peer"}; }
Error stream_stopped() { return {ErrorKind::broken_pipe, "sending stopped by peer"}; }

// Wakes at once if something is there already, or bytes that came before the signal was set would
// go unnoticed.
void Pipe::on_readable(Signal signal) {
  const std::lock_guard lock(mutex_);
  on_readable_ = std::move(signal);
  wake_reader();
}

void Pipe::on_progress(Signal signal) {
  const std::lock_guard lock(mutex_);
  on_progress_ = std::move(signal);
}

void Pipe::on_written(Signal signal) {
  const std::lock_guard lock(mutex_);
  on_written_ = std::move(signal);
}

Result<> Pipe::write(std::string_view bytes, Then then, os::Deadline deadline) {
  Signal tell;
  std::unique_lock lock(mutex_);
  // fill() lets go of the mutex while it waits for room, so `writing_` is what keeps the bytes of
  // two writers from mixing.
  if (!room_.wait_until(lock, deadline.at(), [&] { return !writing_; })) {
    return fail(ErrorKind::timed_out, "timed out");
  }
  // Such a write never waits for room, and the reader hears of it from `tell`.
  if (size_ == 0 && bytes.size() <= std::min(few_bytes, capacity_)) tell = on_written_;
  Result<> written;
  {
    std::optional<ReadyQueue::HoldingWakes> held;
    if (tell) held.emplace();
    writing_ = true;
    written = fill(lock, bytes, deadline);
    writing_ = false;
    // Set before the reader is woken and under the same lock as the last bytes, so the reader can
    // learn of both at once. A write that failed does not end the stream, though bytes that it had
    // already queued stay.
    if (written && then == Then::finish && !ending_) ending_.emplace();
    room_.notify_all();
    wake_reader();
  }
  lock.unlock();
  if (tell) tell();
  return written;
}

Result<bool> Pipe::write_if_room(std::string_view bytes, std::size_t held) {
  Signal tell;
  {
    const std::lock_guard lock(mutex_);
    if (refusal_) return fail(*refusal_);
    if (ending_) return fail(ErrorKind::broken_pipe, "closed stream");
    // All or nothing: with a capacity of 8192 and 5000 bytes queued, 4000 more do not fit, and
    // none are taken.
    if (writing_ || size_ > held || bytes.size() > capacity_ - size_) return false;
    if (size_ == 0 && bytes.size() <= few_bytes) tell = on_written_;
    std::optional<ReadyQueue::HoldingWakes> held_wakes;
    if (tell) held_wakes.emplace();
    append(bytes);
    wake_reader();
  }
  if (tell) tell();
  return true;
}

Result<> Pipe::fill(std::unique_lock<std::mutex>& lock, std::string_view bytes,
                    os::Deadline deadline) {
  const auto unblocked = [&] { return size_ < capacity_ || ending_ || refusal_; };
  while (!bytes.empty()) {
    // The reader has not yet been told of the bytes queued so far. Without this, it could sleep on
    // a full pipe while the writer waits for it to make room.
    if (!unblocked()) wake_reader();
    if (!room_.wait_until(lock, deadline.at(), unblocked)) {
      return fail(ErrorKind::timed_out, "timed out");
    }
    if (refusal_) return fail(*refusal_);
    if (ending_) return fail(ErrorKind::broken_pipe, "closed stream");
    // With a capacity of 10 and 7 bytes queued, a write of 5 puts in 3 and waits to put in the
    // other 2.
    const std::string_view fits = bytes.substr(0, capacity_ - size_);
    append(fits);
    bytes.remove_prefix(fits.size());
  }
  return {};
}

void Pipe::put(std::string_view bytes) {
  const std::lock_guard lock(mutex_);
  if (refusal_ || ending_) {
    // Nobody will read them, yet they count as consumed, so that progress() still reports them.
    consumed_ += bytes.size();
  } else {
    append(bytes);
  }
}

// Apart from put(), so that many puts can share one wake.
void Pipe::announce() {
  Signal tell;
  {
    const std::lock_guard lock(mutex_);
    if (size_ <= few_bytes) tell = on_written_;
    std::optional<ReadyQueue::HoldingWakes> held;
    if (tell) held.emplace();
    wake_reader();
  }
  if (tell) tell();
}

Result<> Pipe::close_writing(Result<> how) {
  const std::lock_guard lock(mutex_);
  // The first ending stands, and a later one changes nothing.
  if (ending_) return {};
  // A reader may well leave once it has all that it expects, before the end reaches it.
  if (refusal_ && *refusal_ != stream_stopped()) return fail(*refusal_);
  ending_ = std::move(how);
  room_.notify_all();
  wake_reader();
  return {};
}

Pipe::Progress Pipe::progress() {
  const std::lock_guard lock(mutex_);
  // Reset as it is read, so that each byte is reported once.
  return {std::exchange(consumed_, 0), ending_read_ || refusal_};
}

Result<std::string> Pipe::read(std::size_t limit, os::Deadline deadline) {
  std::unique_lock lock(mutex_);
  if (!arrival_.wait_until(lock, deadline.at(), [&] { return readable(); })) {
    return fail(ErrorKind::timed_out, "timed out");
  }
  // The end shows only once the queue is empty, so bytes written before a reset are still read. A
  // clean end reads as an empty string.
  if (size_ == 0) {
    ending_read_ = true;
    if (on_progress_) on_progress_();
    KIV_TRY(*ending_);
    return "";
  }
  // Takes from the front chunk alone, so it may return less than `limit` while more is queued. Of
  // a chunk of 100, a limit of 60 gives 60, then 40, and the chunk is recycled.
  std::string bytes = chunks_.front().substr(front_read_, limit);
  front_read_ += bytes.size();
  if (front_read_ == chunks_.front().size()) recycle_chunk(pop_chunk());
  consume(bytes.size());
  // A few bytes wait for the next arrival, at which the loop asks anyway: a key's echo is not held
  // up by the loop's waking, and the credit that waits is far less than a window.
  if (on_progress_ && consumed_ >= few_bytes) on_progress_();
  wake_reader();
  return bytes;
}

Pipe::Taken Pipe::take() {
  const std::lock_guard lock(mutex_);
  std::string bytes = chunks_.empty() ? std::string() : pop_chunk();
  consume(bytes.size());
  // True only for a clean end with nothing left; for a reset, ask is_reset().
  return {std::move(bytes), size_ == 0 && ending_ && ending_->has_value()};
}

bool Pipe::is_reset() const {
  const std::lock_guard lock(mutex_);
  return ending_ && !ending_->has_value();
}

void Pipe::close_reading(Error why) {
  const std::lock_guard lock(mutex_);
  if (refusal_) return;
  refusal_ = std::move(why);
  chunks_.clear();
  // Counts what was dropped as consumed, and wakes the writers, who then find the refusal.
  consume(size_);
  if (on_progress_) on_progress_();
}

void Pipe::append(std::string_view bytes) {
  size_ += bytes.size();
  while (!bytes.empty()) {
    if (chunks_.empty() || chunks_.back().size() == max_chunk) chunks_.emplace_back();
    std::string& chunk = chunks_.back();
    const std::string_view fits = bytes.substr(0, max_chunk - chunk.size());
    // A few bytes alone in the queue stay in a small string. Past a quarter of a chunk, or behind
    // another chunk, they move to a spare one.
    const bool is_bulk = chunks_.size() > 1 || chunk.size() + fits.size() > max_chunk / 4;
    if (is_bulk && chunk.capacity() < max_chunk) chunk = std::move(spare_chunk().append(chunk));
    chunk += fits;
    bytes.remove_prefix(fits.size());
  }
}

// Needs a chunk in the queue, and leaves `size_` to the caller, who follows with consume().
std::string Pipe::pop_chunk() {
  std::string chunk = std::move(chunks_.front());
  chunks_.pop_front();
  front_read_ = 0;
  return chunk;
}

void Pipe::consume(std::size_t count) {
  size_ -= count;
  consumed_ += count;
  // All, since writers wait here both for room and for their turn.
  room_.notify_all();
}

// Runs with the mutex held, and so does the signal, which must not call back into this pipe.
void Pipe::wake_reader() {
  if (!readable()) return;
  arrival_.notify_all();
  if (on_readable_) on_readable_();
}

}  // namespace kiv::transport
