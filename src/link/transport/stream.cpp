/*
 * Gives the two directions of a stream their separate handles, each a thin layer over a shared
 * pipe that does the queueing and waiting. A half's pointer carries a deleter, so dropping the
 * half closes its side of the pipe: a dropped sender ends the stream, a dropped receiver stops the
 * writer. Reads loop over the pipe until they have enough or meet an empty chunk, which marks the
 * end.
 */
#include "link/transport/stream.h"

#include <tuple>

#include "link/transport/pipe.h"
#include "link/transport/ready_queue.h"

namespace kiv::transport {
namespace {

// A pointer to the pipe whose going closes one end, and only then lets go of the carrier.
template <class Close>
std::shared_ptr<Pipe> end_of(std::shared_ptr<Pipe> pipe, std::shared_ptr<const void> carrier,
                             Close close) {
  // Taken before the capture below moves from `pipe`.
  Pipe* const borrowed = pipe.get();
  return {borrowed,
          [pipe = std::move(pipe), carrier = std::move(carrier), close](Pipe*) { close(*pipe); }};
}

}  // namespace

SendHalf::SendHalf(std::shared_ptr<Pipe> pipe, std::shared_ptr<const void> carrier)
    : pipe_(end_of(std::move(pipe), std::move(carrier),
                   [](Pipe& dropped) { std::ignore = dropped.close_writing({}); })) {}

Result<> SendHalf::write_all(std::string_view bytes, os::Deadline deadline) const {
  return pipe_->write(bytes, Pipe::Then::go_on, deadline);
}

Result<bool> SendHalf::try_write(std::string_view bytes, std::size_t held) const {
  return pipe_->write_if_room(bytes, held);
}

Result<> SendHalf::write_last(std::string_view bytes, os::Deadline deadline) const {
  // Nothing needs room in the pipe here, so the deadline plays no part.
  if (bytes.empty()) return finish();
  return pipe_->write(bytes, Pipe::Then::finish, deadline);
}

Result<> SendHalf::finish() const { return pipe_->close_writing({}); }

void SendHalf::reset() const { std::ignore = pipe_->close_writing(fail(stream_reset())); }

RecvHalf::RecvHalf(std::shared_ptr<Pipe> pipe, std::shared_ptr<const void> carrier)
    : pipe_(end_of(std::move(pipe), std::move(carrier),
                   [](Pipe& dropped) { dropped.close_reading(stream_stopped()); })) {}

Result<std::string> RecvHalf::read(os::Deadline deadline) const {
  return pipe_->read(max_chunk, deadline);
}

Result<std::string> RecvHalf::read_exact(std::size_t size, os::Deadline deadline) const {
  std::string bytes;
  while (bytes.size() < size) {
    // Asks only for what is missing, so bytes past `size` stay in the pipe for the next read: of
    // 10, after 4 have come, at most 6.
    const std::string more = KIV_TRY(pipe_->read(size - bytes.size(), deadline));
    if (more.empty()) {
      return fail(ErrorKind::unexpected_eof, "stream finished early ({} bytes read)", bytes.size());
    }
    bytes += more;
  }
  return bytes;
}

Result<std::string> RecvHalf::read_to_end(std::size_t limit, os::Deadline deadline) const {
  std::string bytes;
  while (true) {
    const std::string more = KIV_TRY(read(deadline));
    if (more.empty()) return bytes;
    // `bytes` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10 and 8
    // held, 2 more pass and 3 fail.
    if (more.size() > limit - bytes.size()) return fail(ErrorKind::invalid_data, "stream too long");
    bytes += more;
  }
}

void RecvHalf::notify(std::shared_ptr<ReadyQueue> queue, std::uint64_t token) const {
  // Copies the queue, since the next line moves it away.
  pipe_->on_readable([queue, token] { queue->post(token); });
  pipe_->on_written([queue = std::move(queue)] { queue->help(); });
}

std::pair<Stream, Stream> loopback_pair() {
  const auto there = std::make_shared<Pipe>(max_chunk);
  const auto back = std::make_shared<Pipe>(max_chunk);
  // The pipes are swapped, so each end reads what the other writes.
  return {Pipes{there, back}.into_stream(nullptr), Pipes{back, there}.into_stream(nullptr)};
}

}  // namespace kiv::transport
