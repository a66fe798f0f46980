/*
 * Turns a socket's byte stream into frames and back. read_frame calls receive until the buffer
 * holds a whole frame, decodes it and then consumes it; the unread bytes are those from consumed_
 * to the buffer's end. Frames go out in one piece, from two parts, or while input is being taken
 * in. That last way fills the same buffer as reading does, so it belongs on the thread that reads.
 */
#include "link/ipc/frame_stream.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "base/os/poll.h"

namespace kiv::ipc {
namespace {

// Also the dividing line between frames gathered through a chunk on the stack and those read
// straight into the buffer.
constexpr std::size_t read_size = 64 << 10;
// A buffer that grew beyond this is given back once it is empty.
constexpr std::size_t kept_capacity = 4 * read_size;
// How much a blocked writer takes in before it leaves the peer waiting too.
constexpr std::size_t max_read_ahead = 4 * max_frame_size;

Result<> check_size(std::size_t size) {
  if (size <= max_frame_size) return {};
  return fail(ErrorKind::invalid_data, "frame too large: {} bytes", size);
}

}  // namespace

// An oversized length counts as a frame, so that read_frame goes on to refuse it at once instead
// of waiting for a body.
bool FrameStream::has_frame() const {
  const std::string_view bytes = unread();
  if (bytes.size() < frame_prefix_size) return false;
  const std::size_t size = announced_size(bytes);
  return size > max_frame_size || size <= bytes.size() - frame_prefix_size;
}

Result<> FrameStream::receive(os::Deadline deadline) {
  if (const std::size_t missing = missing_of_large_frame()) return receive_into(missing, deadline);
  char chunk[read_size];
  const std::size_t count = KIV_TRY(os::read_some(socket_.fd(), chunk, deadline));
  if (count == 0) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
  // Moving the rest down costs no more than reading what came before it did.
  if (consumed_ >= unread().size()) buffer_.erase(0, std::exchange(consumed_, 0));
  buffer_.append(chunk, count);
  return {};
}

// With 64 KiB buffered of a raw frame carrying 3 MiB, whole is 4 + 18 + 3145728 = 3145750 and
// 3080214 bytes are missing. A length over the limit gives 0, so the buffer is not grown for it.
std::size_t FrameStream::missing_of_large_frame() const {
  const std::string_view bytes = unread();
  if (bytes.size() < frame_prefix_size) return 0;
  const std::size_t whole = frame_prefix_size + announced_size(bytes);
  if (whole > frame_prefix_size + max_frame_size || whole - bytes.size() <= read_size) return 0;
  return whole - bytes.size();
}

// A large frame's bytes go straight to the buffer, which grows once to hold them: each new page
// costs a fault, and a copy and a doubling buffer would touch three times as many.
Result<> FrameStream::receive_into(std::size_t missing, os::Deadline deadline) {
  // Brings the frame to the front. As no more than `missing` is read, the buffer then ends where
  // the frame does, which lets read_frame hand its memory on.
  if (consumed_ > 0) buffer_.erase(0, std::exchange(consumed_, 0));
  const std::size_t held = buffer_.size();
  std::size_t count = 0;
  Result<> read;
  // The callback has to return the new size, so an error leaves through `read`. On failure count
  // stays 0 and the buffer keeps just what it held.
  buffer_.resize_and_overwrite(held + missing, [&](char* data, std::size_t) {
    auto got = os::read_some(socket_.fd(), std::span(data + held, missing), deadline);
    if (got) count = *got;
    if (!got) read = fail(std::move(got).error());
    return held + count;
  });
  KIV_TRY(std::move(read));
  if (count == 0) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
  return {};
}

// Afterwards either unread bytes remain or the buffer is empty and consumed_ is 0. Views into the
// buffer may be invalid from here on.
void FrameStream::consume(std::size_t count) {
  consumed_ += count;
  if (consumed_ < buffer_.size()) return;
  consumed_ = 0;
  buffer_.clear();
  if (buffer_.capacity() > kept_capacity) buffer_.shrink_to_fit();
}

Result<Envelope> FrameStream::read_frame(os::Deadline deadline) {
  while (!has_frame()) KIV_TRY(receive(deadline));
  const std::size_t size = announced_size(unread());
  // Nothing is consumed on this failure, so another call fails in the same way.
  KIV_TRY(check_size(size));
  if (is_raw(unread()) && consumed_ == 0 && buffer_.size() == frame_prefix_size + size &&
      size > read_size) {
    // A large raw frame that is all the buffer holds keeps its memory, rather than a copy of it.
    return read_raw(std::exchange(buffer_, {}));
  }
  // This points into the buffer, so the envelope must be complete before consume runs.
  const std::string_view body = unread().substr(frame_prefix_size, size);
  auto envelope = is_raw(unread()) ? read_raw(body)
                                   : json::read<Envelope>(body, json::Repeats::refuse_anywhere);
  // Runs for a body that failed to parse too, which leaves the next frame readable.
  consume(frame_prefix_size + size);
  return envelope;
}

Result<> FrameStream::write_frame(const Frame& frame, os::Deadline deadline) const {
  KIV_TRY(check_size(frame.body().size()));
  return os::write_all(socket_.fd(), frame.bytes(), deadline);
}

Result<> FrameStream::write_raw(const RawBody& body, os::Deadline deadline) const {
  const std::string head = raw_frame_head(body);
  // The head includes the prefix, which does not count towards the limit.
  KIV_TRY(check_size(head.size() - frame_prefix_size + body.bytes.size()));
  std::string_view rest[] = {head, body.bytes};
  std::span<std::string_view> left = rest;
  while (!left.empty()) {
    iovec parts[2];
    for (std::size_t index = 0; index < left.size(); ++index) {
      parts[index] = {.iov_base = const_cast<char*>(left[index].data()),
                      .iov_len = left[index].size()};
    }
    ssize_t written = ::writev(socket_.fd().get(), parts, static_cast<int>(left.size()));
    if (written < 0 && errno == EAGAIN) {
      KIV_TRY(os::wait_writable(socket_.fd(), deadline));
      continue;
    }
    if (written < 0 && errno != EINTR) return fail(os_error());
    if (written < 0) continue;
    // If 50 bytes go of a 22-byte head and a 100-byte body, the head is dropped and 28 are left to
    // take off the body. An empty body is dropped as well, which ends the loop.
    while (!left.empty() && static_cast<std::size_t>(written) >= left.front().size()) {
      written -= static_cast<ssize_t>(left.front().size());
      left = left.subspan(1);
    }
    if (!left.empty()) left.front().remove_prefix(written);
  }
  return {};
}

Result<> FrameStream::write_while_receiving(const Frame& frame, os::Duration patience) {
  KIV_TRY(check_size(frame.body().size()));
  std::string_view pieces[] = {frame.bytes()};
  return send_while_receiving(pieces, patience);
}

Result<> FrameStream::write_while_receiving(const Frame& first, const Frame& second,
                                            os::Duration patience) {
  // Both sizes are checked before anything is sent, so a second frame that is too large holds back
  // the first.
  KIV_TRY(check_size(first.body().size()));
  KIV_TRY(check_size(second.body().size()));
  std::string_view pieces[] = {first.bytes(), second.bytes()};
  return send_while_receiving(pieces, patience);
}

Result<> FrameStream::send_while_receiving(std::span<std::string_view> rest,
                                           os::Duration patience) {
  while (!rest.empty()) {
    iovec parts[2];
    const std::size_t count = std::min(rest.size(), std::size(parts));
    for (std::size_t index = 0; index < count; ++index) {
      parts[index] = {.iov_base = const_cast<char*>(rest[index].data()),
                      .iov_len = rest[index].size()};
    }
    ssize_t written = ::writev(socket_.fd().get(), parts, static_cast<int>(count));
    if (written < 0 && errno != EAGAIN && errno != EINTR) return fail(os_error());
    if (written < 0) {
      // Each wait makes a new deadline from patience, so a slow peer that keeps reading does not
      // run into it.
      if (auto room = wait_for_room(patience); !room) {
        // The peer then sees the stream end, and no later frame can be taken for the rest of this
        // one.
        socket_.shutdown_writing();
        return room;
      }
      continue;
    }
    while (!rest.empty() && static_cast<std::size_t>(written) >= rest.front().size()) {
      written -= static_cast<ssize_t>(rest.front().size());
      rest = rest.subspan(1);
    }
    if (!rest.empty()) rest.front().remove_prefix(written);
  }
  return {};
}

Result<> FrameStream::wait_for_room(os::Deadline deadline) {
  // Checked before each read, so reading ahead stops once 64 MiB lie unread.
  while (unread().size() < max_read_ahead) {
    pollfd watched{.fd = socket_.fd().get(), .events = POLLIN | POLLOUT};
    KIV_TRY(os::poll({&watched, 1}, deadline));
    // The end of the peer's side is for the next read to report, after the frames before it.
    if (watched.revents != POLLIN || !receive(deadline)) break;
  }
  // Returns at once if the poll saw room. After the limit or the peer's end, it waits for room
  // alone, within the same deadline.
  return os::wait_writable(socket_.fd(), deadline);
}

}  // namespace kiv::ipc
