/*
 * Moves each stream's bytes between its two pipes and ngtcp2. News from users and from ngtcp2's
 * callbacks can mark a stream's id as touched; `tend` works off the marked ids, gives the peer
 * credit, forgets finished streams and queues those that may have bytes to send. The packet writer
 * then asks `next_piece` for the front stream's bytes and reports through `settle`. Each piece
 * must be settled before the next is asked for, since both work on the front of the same queue.
 */
#include "link/transport/quic/stream_table.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "link/transport/spare_chunks.h"

namespace kiv::transport {
namespace {

// Flow control keeps a stream well below this, unless the peer grants credit without acknowledging.
constexpr std::size_t most_unacknowledged = 8 << 20;

// Closes the users' ends of both pipes, in place of a user who will never come. `tend` then learns
// of it through `is_reset` and `progress`.
void refuse(const Pipes& pipes) {
  std::ignore = pipes.out->close_writing(fail(stream_reset()));
  pipes.in->close_reading(stream_stopped());
}

}  // namespace

// The mirror of `refuse`: closes the loop's ends, so that users of the pipes meet the error.
void fail_pipes(const Pipes& pipes, const Error& error) {
  pipes.out->close_reading(error);
  std::ignore = pipes.in->close_writing(fail(error));
}

void StreamTable::open(Pipes pipes) {
  Id id = -1;
  // If ngtcp2 cannot open a stream now, say because the peer's stream limit is used up, the pipes
  // fail at once. Nothing is kept for a later try.
  if (const int status = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); status != 0) {
    fail_pipes(pipes, {ErrorKind::other, ngtcp2_strerror(status)});
  } else {
    add(id, std::move(pipes));
  }
}

void StreamTable::refuse_unaccepted() {
  refusing_ = true;
  for (const Pipes& pipes : handoff_.take_unaccepted()) refuse(pipes);
}

void StreamTable::on_data(Id id, std::string_view bytes, bool last) {
  Entry& stream = adopt(id);
  stream.pipes.in->put(bytes);
  stream.arrived = true;
  if (last) {
    stream.done_receiving = true;
    std::ignore = stream.pipes.in->close_writing({});
  }
  touched_.insert(id);
}

void StreamTable::on_reset(Id id) {
  if (Entry* stream = find(id)) {
    stream->done_receiving = true;
    std::ignore = stream->pipes.in->close_writing(fail(stream_reset()));
  }
}

void StreamTable::on_acknowledged(Id id, std::size_t count) {
  Entry* stream = find(id);
  if (stream == nullptr) return;
  // At the limit `next_piece` drops the stream from the queue, and only another `tend` can queue
  // it again. The test must come before the count goes down.
  if (stream->unacknowledged >= most_unacknowledged) touched_.insert(id);
  stream->unacknowledged -= count;
  stream->front_acknowledged += count;
  // Acknowledgements need not match chunks. With chunks of 1000 and 500 bytes, a count of 1200
  // frees the first and leaves 200 noted against the second.
  while (!stream->sent.empty() && stream->front_acknowledged >= stream->sent.front().size()) {
    stream->front_acknowledged -= stream->sent.front().size();
    recycle_chunk(std::move(stream->sent.front()));
    stream->sent.pop_front();
  }
}

void StreamTable::on_close(Id id) {
  Entry& stream = adopt(id);
  on_reset(id);  // Changes nothing if the end has arrived.
  stop_sending(stream);
  // `unsent` may still point into these chunks, but `stop_sending` has set `done_sending`, after
  // which neither `next_piece` nor `settle` touches it.
  stream.sent.clear();
  stream.closed = true;
  touched_.insert(id);
}

void StreamTable::tend() {
  while (!touched_.empty()) {
    const Id id = touched_.extract(touched_.begin()).value();
    Entry* stream = find(id);
    if (stream == nullptr || !tend(id, *stream)) continue;
    // Users may hold the pipes for longer than the table holds the stream, so the callbacks go
    // first.
    detach(stream->pipes);
    streams_.erase(id);
    // Only streams that the peer opened count against the limit granted to it, so only their end
    // makes room for another.
    if (!ngtcp2_conn_is_local_stream(conn_, id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  }
}

bool StreamTable::tend(Id id, Entry& stream) {
  if (std::exchange(stream.arrived, false)) stream.pipes.in->announce();
  const auto [consumed, reader_done] = stream.pipes.in->progress();
  // What was read took up credit of the connection as well as of the stream. The connection's is
  // always given back, the stream's only while more data is expected on it.
  ngtcp2_conn_extend_max_offset(conn_, consumed);
  if (!stream.done_receiving && reader_done) {
    stream.done_receiving = true;
    ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
  } else if (!stream.done_receiving && consumed > 0) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, consumed);
  }
  if (!stream.done_sending) tend_sending(id, stream);
  // A closed stream stays until its reader is done, as bytes that came before the close may still
  // be unread.
  return stream.closed && reader_done;
}

// `queued` keeps an id from standing in the queue twice, however often its stream is touched.
void StreamTable::tend_sending(Id id, Entry& stream) {
  if (stream.pipes.out->is_reset()) {
    stream.reset = true;
    stop_sending(stream);
    ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
  } else if (!std::exchange(stream.queued, true)) {
    senders_.push_back(id);
  }
}

StreamTable::Piece StreamTable::next_piece() {
  for (; !senders_.empty(); senders_.pop_front()) {
    Entry* stream = find(senders_.front());
    if (stream == nullptr || stream->done_sending) continue;
    // The limit is tested before a chunk is taken, so a stream can pass it by up to one chunk. A
    // new chunk is taken only when the last one has been handed over entirely, as `unsent` can
    // view just one.
    if (stream->unsent.empty() && stream->unacknowledged < most_unacknowledged) {
      auto [bytes, last] = stream->pipes.out->take();
      stream->unacknowledged += bytes.size();
      stream->unsent_is_last = last;
      if (!bytes.empty()) stream->unsent = stream->sent.emplace_back(std::move(bytes));
    }
    if (!stream->unsent.empty() || stream->unsent_is_last) {
      return {senders_.front(), stream->unsent, stream->unsent_is_last};
    }
    stream->queued = false;
  }
  return {};
}

void StreamTable::settle(const Piece& piece, ngtcp2_ssize result, ngtcp2_ssize taken) {
  Entry* stream = find(piece.id);
  if (stream == nullptr || stream->done_sending) return;
  senders_.pop_front();
  if (result == NGTCP2_ERR_STREAM_SHUT_WR || result == NGTCP2_ERR_STREAM_NOT_FOUND) {
    stop_sending(*stream);
  } else if (result == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
    // Tried again after every `tend`: ngtcp2 has no other way to say that the peer has stopped it.
    stream->queued = false;
    // Back through `tend` rather than to the end of the queue: there, `next_piece` would keep
    // returning the blocked stream.
    touched_.insert(piece.id);
  } else {
    if (taken >= 0) stream->unsent.remove_prefix(taken);
    // The end counts as sent only with the last byte. If 1200 of a last piece of 3000 bytes are
    // taken, 1800 remain and the stream goes to the back for another turn. An empty last piece is
    // done once `taken` is 0.
    stream->done_sending = taken >= 0 && piece.last && stream->unsent.empty();
    senders_.push_back(piece.id);
  }
}

bool StreamTable::all_delivered() const {
  return std::all_of(streams_.begin(), streams_.end(),
                     [](const auto& each) { return each.second.closed || each.second.reset; });
}

void StreamTable::fail_all(const Error& error) {
  for (const auto& [id, stream] : streams_) {
    // Detached first, so that failing the pipes does not stir a stream that is about to be
    // forgotten. Ids left in `touched_` or `senders_` do no harm, since `find` no longer knows
    // them.
    detach(stream.pipes);
    fail_pipes(stream.pipes, error);
  }
  streams_.clear();
}

StreamTable::Entry& StreamTable::add(Id id, Pipes pipes) {
  const auto stir = [&handoff = handoff_, id] { handoff.stir(id); };
  pipes.out->on_readable(stir);
  pipes.out->on_written(handoff_.help_loop());
  pipes.in->on_progress(stir);
  // The pipes may have been used before the callbacks were set, so the first `tend` looks at them
  // without waiting for a stir.
  touched_.insert(id);
  return streams_.emplace(id, Entry{.pipes = std::move(pipes)}).first->second;
}

// ngtcp2 does not announce every stream of the peer's, so any news of one may be the first.
StreamTable::Entry& StreamTable::adopt(Id id) {
  if (Entry* known = find(id)) return *known;
  Entry& stream = add(id, make_stream_pipes());
  if (refusing_) {
    refuse(stream.pipes);
  } else {
    handoff_.offer(stream.pipes);
  }
  return stream;
}

StreamTable::Entry* StreamTable::find(Id id) {
  const auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : &found->second;
}

void StreamTable::stop_sending(Entry& stream) {
  stream.done_sending = true;
  stream.pipes.out->close_reading(stream_stopped());
}

void StreamTable::detach(const Pipes& pipes) {
  pipes.out->on_readable(nullptr);
  pipes.out->on_written(nullptr);
  pipes.in->on_progress(nullptr);
}

}  // namespace kiv::transport
