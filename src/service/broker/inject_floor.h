// Keeps a person's keystrokes out of the middle of a message that is being typed, and messages out
// of the line that a person is typing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/os/clock.h"
#include "link/terminal/geometry.h"
#include "service/broker/input_writer.h"

namespace kiv::broker {

class OutputLog;

// What a message typed after a person let go of a line that they had begun did to that line: a
// ctrl+c ahead of its text ended it, in every mode of a line editor; otherwise its keys went into
// what was left there (a ctrl+u clears nothing in vi's command mode, nor what lies after the
// cursor).
enum class LeftLine { none, ended_first, typed_into };

// For any number of threads that type, and one at a time that holds.
//
// The person who controls the session has a line begun once they have typed a key since their
// last Enter, ctrl+c or ctrl+u (see line_keys: a key that the terminal makes a signal of leaves the
// line as it was): that line is theirs until they end it, or let go of the session, and no message
// is typed into it.
//
// The keys alone cannot tell a line that the person deleted back to nothing from one that they
// left half typed; the session's screen can, where the program echoes them: `screen`, which the
// floor reads only where it is given.
class InjectFloor {
 public:
  // The writer and the screen must outlive the floor: the InjectTarget that holds them all owns a
  // share of each.
  InjectFloor(std::string endpoint, InputWriter& input, const OutputLog* screen = nullptr)
      : endpoint_(std::move(endpoint)), input_(input), screen_(screen) {}

  // Queues the bytes for the terminal, or keeps them while the floor is held. Keys that the person
  // who controls the session typed (`by_person`) begin their line, or end it. Fails as
  // InputWriter::enqueue_record does.
  Result<> type(std::string bytes, bool by_person = false);

  // The person who controlled the session has let go of it, or another has taken it: a line that
  // they began, and left, is theirs no more.
  void let_go();
  // Has a Hold that waits look again at what would stop it.
  void wake();

  // How many lines the person has handed to the program (with Enter or ctrl+c), and when they
  // handed the last, in the clock of os::now_ms().
  struct Handed {
    std::uint64_t lines = 0;
    std::uint64_t last_ms = 0;
  };
  Handed handed() const;
  bool has_line_begun() const;
  // Whether the person let go of the session with a line begun, and has typed nothing since: the
  // line is still on the program's, and the next message may go into it. A line that the screen
  // shows emptied again is none: the program echoed the person's keys, the cursor is back where it
  // was as they began, and nothing is shown from there to the row's end. Forgets it.
  bool take_line_left();
  // The line that the person left is still open after a message typed at `typed` went into it, as
  // one left at a continuation prompt is when nothing ran: the next message may go into it too,
  // unless the person has typed since.
  void keep_line_left(os::Instant typed);
  // When the person who controls the session last typed a key; none since the floor began.
  std::optional<os::Instant> last_key_at() const;

  // Waits for as long as the person has a line begun: until they end it or let go, or hand a
  // line to the program past the count of `handed` (none when that does not matter), or `stops`
  // says so when the floor is woken.
  enum class Line { free, handed, stopped };
  Line await_free_line(std::optional<std::uint64_t> handed, const std::function<bool()>& stops);

  // Holds the floor, unless the person has a line begun, or has handed one to the program past the
  // count of `handed`. At its end, what was kept is queued ahead of anything typed later. Those
  // bytes were taken, so the end waits a while for room for them rather than drop them.
  class Hold {
   public:
    Hold(InjectFloor& floor, std::optional<std::uint64_t> handed);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    bool held() const { return held_; }
    // Keys to go ahead of those that the person typed meanwhile, where they typed any.
    void precede_kept(std::string_view keys);

   private:
    InjectFloor& floor_;
    bool held_ = false;
  };

 private:
  void release();
  bool handed_since(std::optional<std::uint64_t> handed) const;
  // Where the cursor is, if the floor has a screen.
  std::optional<terminal::CursorPosition> cursor() const;
  // Takes the cursor as the person's keys come, or as they let go: further along the row on which
  // their line began, it says that the program echoes them.
  void note_cursor(std::optional<terminal::CursorPosition> cursor);

  const std::string endpoint_;
  InputWriter& input_;
  const OutputLog* const screen_;
  mutable std::mutex mutex_;  // Never held while waiting for room.
  std::condition_variable line_changed_;
  bool is_held_ = false;
  std::string buffer_;
  bool line_begun_ = false;
  bool line_left_ = false;
  // The line left is the person's own, as they left it, not one that a message went into.
  bool left_by_person_ = false;
  // Where the cursor was as the person began their line, and whether it has been seen further
  // along that row since.
  std::optional<terminal::CursorPosition> line_from_;
  bool echo_seen_ = false;
  std::optional<os::Instant> last_key_at_;
  Handed handed_;
};

}  // namespace kiv::broker
