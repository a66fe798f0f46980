// Our side of a pseudo-terminal, shared by those who type into it and the one who reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/os/fd.h"
#include "base/os/poll.h"

namespace kiv::terminal {

// Two things are written: input, which may wait for the program, and the reader's replies to the
// program's queries, which must not. A program that echoes a large paste stops reading when its
// output is not drained, so a reader waiting behind that paste would wait for ever. Replies are
// therefore queued, and go out between two inputs.
//
// The terminal is in packet mode, so that it tells us when the program throws away the input that
// it has not read: each read of its output begins with a byte that says whether data or such news
// follows, and read_ready() takes that byte off.
class PtyMaster {
 public:
  // The descriptor is non-blocking, and in packet mode.
  PtyMaster(os::Fd fd, os::Waker waker) : fd_(std::move(fd)), waker_(std::move(waker)) {}

  os::FdRef fd() const { return fd_; }

  // Stops waiting for room, and fails, once `program_ended` is readable.
  Result<> write_input(std::string_view bytes, os::FdRef program_ended);
  // Never waits. False, with nothing written, when the terminal is full or being written to.
  bool try_write_input(std::string_view bytes);
  // Never waits. The bytes of input that the program has not read, as the terminal's own side
  // counts them once what is on its way there has arrived: in canonical mode, whole lines alone.
  Result<std::size_t> unread_input() const;
  // While one lives, the looks of unread_input() share one descriptor of the program's side,
  // opened by the first of them, in place of opening the terminal and closing it again for each:
  // for a caller that looks many times in a little while. The terminal stays open meanwhile, so
  // that its hang-up waits for the last to go.
  class PeerHold {
   public:
    explicit PeerHold(const PtyMaster& master);
    PeerHold(PeerHold&& other) noexcept : master_(std::exchange(other.master_, nullptr)) {}
    PeerHold& operator=(PeerHold&&) = delete;
    ~PeerHold();

   private:
    const PtyMaster* master_;
  };
  // Never waits. How many times so far the program's side has thrown away its unread input, as a
  // `tcsetattr` with TCSAFLUSH, a `tcflush` or an interrupt key does. The queue is found empty
  // after that as after a read, so a count that has grown since keys were written says that they
  // may never have been read.
  std::uint64_t input_flushes();
  // The same as counted so far, without looking for news that no read has taken yet: the reader
  // takes that as it comes, and tells of a flush in it (on_input_flush).
  std::uint64_t input_flushes_counted() const { return input_flushes_; }
  // Never waits. How many bytes of input, replies among them, have been written so far. What the
  // program has not read is the last of them: a flush with some of them still on their way in
  // leaves those.
  std::uint64_t input_written() const { return input_written_; }
  // Called on the reader's thread when a read has brought the news of a flush, with no lock held.
  void on_input_flush(std::function<void()> then);

  // True for the first caller, whom the functions below are for. The reader waits for `fd()`
  // and for `reader_waker()` itself, and clears the waker before it asks reader_events() again.
  bool take_reader() { return !reader_taken_.exchange(true); }
  // Sends what queued replies it can, and gives what to wait on `fd()` for: room as well as
  // output when some are left.
  short reader_events();
  os::FdRef reader_waker() const { return waker_.fd(); }
  void clear_reader_waker() const { waker_.clear(); }
  // Never waits. The bytes read, 0 when there are none yet, none at the end or on an error.
  std::optional<std::size_t> read_ready(std::span<char> buffer);
  // Never waits. A program that leaves thousands of replies unread loses the later ones.
  void reply(std::string_view bytes);

 private:
  std::string begin_input();
  void end_input();
  Result<> write_waiting(std::string_view bytes, os::FdRef program_ended) const;
  bool send_replies();
  // Takes the news of a read that brought no data. True for a flush.
  bool note_status(unsigned char status);

  const os::Fd fd_;
  const os::Waker waker_;  // Tells the reader that its replies are no longer held back.
  std::atomic<bool> reader_taken_ = false;
  mutable std::atomic<std::uint64_t> input_written_ = 0;

  std::mutex input_turn_;  // Held for a whole input, and taken before `mutex_`.
  std::mutex mutex_;       // Never held while waiting.
  bool writing_input_ = false;
  std::string replies_;
  // Held while a read may take the terminal's news, until it is counted: a look that takes none
  // then finds it counted.
  std::mutex news_;
  std::atomic<std::uint64_t> input_flushes_ = 0;  // Grown under `news_`.
  std::mutex flush_hook_;
  std::function<void()> on_input_flush_;  // Under `flush_hook_`.
  // The program's side, kept open while a PeerHold lives.
  mutable std::mutex peer_;
  mutable std::size_t peer_holds_ = 0;  // Under `peer_`.
  mutable os::Fd kept_peer_;            // Under `peer_`.
};

}  // namespace kiv::terminal
