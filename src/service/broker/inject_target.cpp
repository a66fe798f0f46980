#include "service/broker/inject_target.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/os/clock.h"
#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/text/trim.h"
#include "core/home/info_updates.h"
#include "core/home/spool.h"
#include "link/terminal/pty_session.h"

namespace kiv::broker {

namespace {

using Settling = InjectTarget::Settling;

home::SettlingSpool& spool_of(Settling& settling, const home::Perch& perch) {
  if (!settling.spool) settling.spool.emplace(perch);
  return *settling.spool;
}

// Whether the row was kept marked in doubt from the start (home::HeldAs::marked), with none of its
// keys written since; forgets it.
bool take_marked_ahead(Settling& settling, home::SpoolId row) {
  const std::lock_guard lock(settling.mutex);
  return settling.marked_ahead.erase(row) != 0;
}

// On the file that holds the row: a spool made again since holds another message of its number.
// One marked only ahead of keys that never went (`unmarked`) goes back as never typed.
Result<> release_held_row(Settling& settling, const home::Perch& perch, home::SpoolId row,
                          bool unmarked) {
  const std::lock_guard lock(settling.mutex);
  home::SettlingSpool& spool = spool_of(settling, perch);
  const std::span rows(&row, 1);
  return unmarked ? spool.release_unmarked(rows) : spool.release(rows);
}

// It is this process's, held or settled already. One whose keys may have been read all the same
// waits again marked in doubt; one marked only ahead of keys that never went is held still, and
// goes back unmarked.
Result<> release_claim(Settling& settling, const home::Perch& perch, home::SpoolId row) {
  const std::lock_guard lock(settling.mutex);
  home::SettlingSpool& spool = spool_of(settling, perch);
  const std::span rows(&row, 1);
  return settling.marked_ahead.erase(row) != 0 ? spool.release_unmarked(rows)
                                               : spool.release_claims(rows);
}

}  // namespace

void InjectTarget::respool(const SessionLetter& letter) const {
  // With its line feed it would not be known for an event, and come back wrapped in another.
  const std::string_view event =
      text::strip_suffix(letter.envelope, "\n").value_or(letter.envelope);
  Result<> spooled = fail("the endpoint has no perch");
  if (perch && letter.row) {
    spooled = release_claim(*settling, *perch, *letter.row);
  } else if (perch) {
    spooled = home::spool_message(*perch, "", event);
  }
  if (spooled) return;
  os::report("TRANSLATION_FAULT_RESPOOL:{}: failed to re-spool ({}) — message dropped", endpoint,
             spooled.error());
}

namespace {

// Kept only for a while: the thread that types them asks of the last few.
constexpr std::size_t most_seen_kept = 64;

void tell(Settling& settling, std::span<const home::SpoolId> rows, InjectTarget::Seen seen) {
  {
    const std::lock_guard lock(settling.mutex);
    for (const home::SpoolId row : rows) {
      settling.seen[row] = seen;
      // What became of it is known, and its row says so.
      settling.marked_ahead.erase(row);
      settling.keys_went_ahead.erase(row);
    }
    while (settling.seen.size() > most_seen_kept) settling.seen.erase(settling.seen.begin());
  }
  if (!settling.told) return;
  if (seen != InjectTarget::Seen::read || settling.heeds_read) settling.told->wake();
}

// How long, in all, a message's mark in the spool and its settling wait while another process
// holds the spool's lock, as commits that a stalled disk holds up do for seconds.
constexpr os::Duration longest_mark_wait = std::chrono::seconds(30);

// One given up, thrown away each time that it was typed, may never have arrived. One read whose
// row another process's hold on the spool's lock keeps from being settled is settled once the
// lock is let go: left claimed, it would be typed again at the daemon's end.
void settle_row(Settling& settling, const home::Perch& perch, std::string_view endpoint,
                home::SpoolId row, InjectTarget::Seen seen = InjectTarget::Seen::read) {
  const auto settle = [&] {
    const std::lock_guard lock(settling.mutex);
    home::SettlingSpool& spool = spool_of(settling, perch);
    return seen == InjectTarget::Seen::given_up
               ? spool.settle_in_doubt(row, home::Doubt::may_be_lost)
               : spool.settle(row);
  };
  Result<> settled = settle();
  for (const os::Deadline until = longest_mark_wait;
       !settled && settled.error().kind == ErrorKind::would_block && !until.passed();) {
    os::sleep_for(std::chrono::milliseconds(10));
    settled = settle();
  }
  tell(settling, std::span(&row, 1), seen);
  if (settled) return;
  os::report("INJECT_SETTLE_FAIL:{}: typed message {} stays claimed ({}) — it may be typed again",
             endpoint, row, settled.error());
}

// The keys were written, and the session ended before its program was seen to read them: the
// message is typed again into the next, and may arrive twice.
void release_unread(Settling& settling, const home::Perch& perch, std::string_view endpoint,
                    home::SpoolId row) {
  Result<> released;
  {
    const std::lock_guard lock(settling.mutex);
    released = spool_of(settling, perch).release_in_doubt(std::span(&row, 1));
  }
  tell(settling, std::span(&row, 1), InjectTarget::Seen::unread);
  if (released) return;
  os::report("INJECT_RELEASE_FAIL:{}: unread message {} stays claimed ({})", endpoint, row,
             released.error());
}

// A program that throws a message away each time that it is typed, as one that sets its terminal
// up before each read of a key does, would have it typed for ever. And the terminal tells of a
// flush just after the keys were read as of one before, so a program that flushes after each read
// would have every message typed for ever. The third time, the message is settled, still marked in
// doubt.
constexpr std::uint32_t most_throwings_away = 3;

// How long the keys of a message wait, in all, for the program to read those before them, unless
// it is reading them still.
constexpr os::Duration longest_read_wait = std::chrono::seconds(2);

// How the program lost a message: it threw all of its keys away, or it was given none of the rest
// of them after it threw away some as they were typed, or left some unread for longer than they
// wait (it was cut short), or the spool could not be told that the keys which complete it were
// going in. Either way it read none of it as a line.
enum class Loss { unread, cut, left_unread, unmarked };

// What befell a message that was cut short, for the log.
std::string cut_reason(Loss loss, home::SpoolId row) {
  if (loss == Loss::left_unread) {
    return fmt::format("the program left part of message {} unread for {}s as it was typed", row,
                       std::chrono::duration_cast<std::chrono::seconds>(longest_read_wait).count());
  }
  if (loss == Loss::unmarked) {
    return fmt::format("message {} could not be marked in its spool ahead of its last keys", row);
  }
  return fmt::format("the program threw away part of message {} as it was typed", row);
}

// The program threw the keys away unread, as one does that sets its terminal up just after it has
// said that it is idle: the message waits again, in doubt, in its place, and is typed again once
// the program has stopped throwing input away, or at its next idle report if it has said meanwhile
// that it is busy. Those of one look are put back together, so that an offering takes all of them,
// in their order, or none.

void type_again(const std::shared_ptr<Settling>& settling, const home::Perch& perch,
                const std::string& endpoint, home::SpoolId row, Loss loss = Loss::unread) {
  std::uint32_t times = 0;
  {
    const std::lock_guard lock(settling->mutex);
    times = ++settling->thrown_away[row];
    if (times == most_throwings_away) {
      settling->thrown_away.erase(row);
    } else {
      settling->to_type_again.push_back(row);
    }
  }
  if (times == most_throwings_away) {
    os::report(
        "INJECT_THROWN_AWAY:{}: the program threw message {} away unread {} times — it is not "
        "typed again, and stays marked in doubt as one that may not have arrived (kiv spool-audit "
        "{})",
        endpoint, row, times, endpoint);
    return settle_row(*settling, perch, endpoint, row, InjectTarget::Seen::given_up);
  }
  if (loss != Loss::unread) {
    os::report("INJECT_CUT:{}: {} — the rest is kept back, and all of it is typed again", endpoint,
               cut_reason(loss, row));
    return;
  }
  os::report("INJECT_THROWN_AWAY:{}: the program threw message {} away unread — it is typed again",
             endpoint, row);
}

void put_back_thrown_away(const std::shared_ptr<Settling>& settling, const home::Perch& perch,
                          const std::string& endpoint) {
  std::vector<home::SpoolId> rows;
  Result<> released;
  {
    const std::lock_guard lock(settling->mutex);
    rows = std::exchange(settling->to_type_again, {});
    if (rows.empty()) return;
    released = spool_of(*settling, perch).release_in_doubt(rows);
  }
  ++settling->put_backs;  // Once they wait in the spool, where a new turn finds them.
  tell(*settling, rows, InjectTarget::Seen::thrown_away);
  if (!released) {
    os::report("INJECT_RELEASE_FAIL:{}: {} unread message(s) stay claimed ({})", endpoint,
               rows.size(), released.error());
  }
}

// Typed again, a message thrown away finds them still there.
void keep_on_line(Settling& settling, home::SpoolId kept) {
  const std::lock_guard lock(settling.mutex);
  if (!settling.kept_on_line) settling.kept_on_line = kept;
}

// The program read the message, though maybe not as it was sent: its row says for good that it
// may not have arrived, once the log has said why, so that its sender knows to send it again.
void settle_read_in_doubt(Settling& settling, const home::Perch& perch, std::string_view endpoint,
                          home::SpoolId row) {
  Result<> settled;
  {
    const std::lock_guard lock(settling.mutex);
    settled = spool_of(settling, perch).settle_in_doubt(row, home::Doubt::may_be_lost);
  }
  tell(settling, std::span(&row, 1), InjectTarget::Seen::read);
  if (settled) return;
  os::report("INJECT_SETTLE_FAIL:{}: typed message {} stays claimed ({}) — it may be typed again",
             endpoint, row, settled.error());
}

// It was read on one line behind what the program kept of one given up.
void settle_behind_kept(Settling& settling, const home::Perch& perch, std::string_view endpoint,
                        home::SpoolId row, home::SpoolId kept) {
  os::report(
      "INJECT_BEHIND_CUT_IN_DOUBT:{}: message {} was typed into a line that may hold what the "
      "program kept of message {}, and its translation clears no line first — it stays marked in "
      "doubt as one that may not have arrived (kiv spool-audit {})",
      endpoint, row, kept, endpoint);
  settle_read_in_doubt(settling, perch, endpoint, row);
}

// It was typed as a line longer than a terminal that gives whole lines hands the program whole:
// the terminal dropped the keys past that, and ended the line at its enter all the same.
void settle_too_long(Settling& settling, const home::Perch& perch, std::string_view endpoint,
                     home::SpoolId row, std::size_t line) {
  os::report(
      "INJECT_LONG_LINE_IN_DOUBT:{}: message {} was typed as a line of {} bytes, longer than the "
      "program's terminal takes as a line ({}) — the program may have read it cut, and it stays "
      "marked in doubt as one that may not have arrived (kiv spool-audit {})",
      endpoint, row, line, terminal::PtySession::canonical_line_bytes, endpoint);
  settle_read_in_doubt(settling, perch, endpoint, row);
}

// What the program kept of the keys before the cut may wait on its line. A translation that
// clears the line first types the message again over it; one that does not would put the two on
// one line, so the message is given up, in doubt. Typed again, it goes back to the spool with
// the others that the program threw away.
void set_aside(const std::shared_ptr<Settling>& settling, const home::Perch& perch,
               const std::string& endpoint, home::SpoolId row, Loss loss, bool clears_line,
               bool kept) {
  if (clears_line) return type_again(settling, perch, endpoint, row, loss);
  Result<> settled;
  {
    const std::lock_guard lock(settling->mutex);
    settled = spool_of(*settling, perch).settle_in_doubt(row, home::Doubt::may_be_lost);
    if (kept) settling->kept_on_line = row;
  }
  os::report(
      "INJECT_CUT_IN_DOUBT:{}: {}, and its translation clears no line first — the "
      "rest is kept back, it is not typed again, and it stays marked in doubt as one that may not "
      "have arrived (kiv spool-audit {})",
      endpoint, cut_reason(loss, row), endpoint);
  tell(*settling, std::span(&row, 1), InjectTarget::Seen::given_up);
  if (!settled) {
    os::report("INJECT_SETTLE_FAIL:{}: typed message {} stays claimed ({}) — it may be typed again",
               endpoint, row, settled.error());
  }
}

// Typed behind keys that the program had not read, and either taken by a flush or read before it:
// typed again it may arrive twice, and left as taken it may be lost without a word.
void settle_unseen_in_doubt(Settling& settling, const home::Perch& perch, std::string_view endpoint,
                            home::SpoolId row) {
  os::report(
      "INJECT_UNSEEN_IN_DOUBT:{}: message {} was typed behind keys that the program had not yet "
      "read, and its input was thrown away before it could be told whether it took the message "
      "— it is not typed again, and stays marked in doubt as one that may not have arrived (kiv "
      "spool-audit {})",
      endpoint, row, endpoint);
  settle_row(settling, perch, endpoint, row, InjectTarget::Seen::given_up);
}

void forget_throwings(Settling& settling, home::SpoolId row) {
  const std::lock_guard lock(settling.mutex);
  settling.thrown_away.erase(row);
}

}  // namespace

InjectTarget::InjectTarget(std::string endpoint, std::optional<home::Perch> perch,
                           std::shared_ptr<InputWriter> input, std::shared_ptr<const OutputLog> log)
    : endpoint(std::move(endpoint)),
      perch(std::move(perch)),
      idle_marker(this->perch ? std::optional(this->perch->idle_file()) : std::nullopt),
      input(std::move(input)),
      log(std::move(log)) {
  if (this->perch) {
    this->input->after_throwings_away(
        [settling = settling, perch = *this->perch, endpoint = this->endpoint] {
          put_back_thrown_away(settling, perch, endpoint);
        });
  }
}

bool InjectTarget::is_idle() const { return idle_marker && os::exists(*idle_marker); }

// For the thread that writes the terminal, and the one that drops a record unwritten.
class InjectTarget::Typing {
 public:
  Typing(std::shared_ptr<Settling> settling, std::weak_ptr<InputWriter> input, home::Perch perch,
         std::string endpoint, home::SpoolId row, std::shared_ptr<InputWriter::Answer> answer,
         std::optional<std::uint64_t> put_backs_at_turn)
      : settling_(std::move(settling)),
        input_(std::move(input)),
        perch_(std::move(perch)),
        endpoint_(std::move(endpoint)),
        row_(row),
        answer_(std::move(answer)),
        put_backs_at_turn_(put_backs_at_turn) {}

  // The translation's answer clears the program's line before its text.
  void note_clears_line() { clears_line_ = true; }

  // Before each write of the message's keys, whether to write them. The terminal's flushes are
  // counted last, just before the first write: one that came while the spool was being marked
  // threw away none of its keys.
  //
  // A flush after that may have taken part of what was written, and the program would read the
  // rest, its enter among it, as a line: so nothing more is written (the message is cut). The
  // flushes are looked at again last, after the spool's mark, just before each later write: a
  // flush takes all that was written before it, so one that comes after that look leaves the
  // program at most the keys of that one write. Once a message has taken a write, its keys go
  // apart from its text (Keystrokes), so such a flush leaves the key that ends its line alone, an
  // empty line, never the tail of a message.
  //
  // A program that reads its keys as they come has read them before the next are written, and a
  // flush then takes none of them. Nor is more written once the program has left the keys
  // unread for a while: those that its side of the terminal has no room for would wait on their
  // way in, where a flush that sets the terminal up leaves them, the enter behind them. For that
  // reason the first keys wait for room beside what the program has left unread of earlier
  // messages, and where it reads none meanwhile, nothing of the message is written. Nor is it
  // where messages that the program threw away have gone back to the spool since its turn began,
  // or are about to: they go first.
  bool mark(std::string_view bytes, bool in_doubt) {
    const std::shared_ptr<InputWriter> input = input_.lock();
    if (!flushes_) await_first_turn(input, bytes);
    if (unwritten_) return false;
    const bool looks_for_flushes = flushes_ && input && !bytes.empty() && !cut_;
    if (looks_for_flushes) {
      bool read = input->await_read(flushes_->flushes, *first_written_, longest_read_wait);
      // A flush that comes just after a write may find its keys still on their way in, and take
      // none of them: the program reads them after it. Taken for a cut, the keys kept would wait
      // on the program's line, in front of the next message.
      for (std::uint64_t flushes = input->input_flushes();
           !read && flushes != flushes_->flushes && input->holds_all_since(*flushes_, flushes);
           flushes = input->input_flushes()) {
        flushes_->flushes = flushes;
        read = input->await_read(flushes, *first_written_, longest_read_wait);
      }
      if (!read) cut_short(*input);
    }
    if (cut_) return false;
    std::unique_lock lock(settling_->mutex);
    // Made with the row: it stands for the keys that may complete the message from now on, and a
    // record that cannot complete it clears it.
    if (settling_->marked_ahead.erase(row_) != 0) {
      in_doubt_ = true;
      settling_->keys_went_ahead.emplace(row_, os::now_ms());
    }
    if (!mark_doubt(in_doubt, lock)) {
      lock.unlock();
      return leave_unmarked(input.get());
    }
    // Last, once the spool's mark, which may wait for the disk, is made.
    if (looks_for_flushes && input->input_flushes() != flushes_->flushes) {
      lock.unlock();
      cut_short(*input);
      return false;
    }
    if (!flushes_) {
      behind_kept_ = std::exchange(settling_->kept_on_line, std::nullopt);
      if (clears_line_) behind_kept_.reset();
      flushes_ = input ? input->input_mark() : InputWriter::Mark{};
      first_written_ = os::now();
      if (settling_->waiting_for_room == row_) settling_->waiting_for_room.reset();
    }
    // A program that answers at once may do so before a last, empty record comes.
    if (!bytes.empty()) {
      keys_at_ms_ = os::now_ms();
      measure_lines(input.get(), bytes);
    }
    least_read_ = least_read_of(bytes, least_read_);
    return true;
  }

  // Before keys ahead of the message's text that the terminal makes signals of, which may throw
  // away what the program has not read as they are written: they wait as the first keys do, but
  // the flushes are counted only after them, before the keys that follow.
  bool mark_signal_lead(std::string_view bytes) {
    await_first_turn(input_.lock(), bytes);
    return !unwritten_;
  }

  void end(bool written) {
    {
      const std::lock_guard lock(settling_->mutex);
      if (std::exchange(ended_, true)) return;
    }
    if (unwritten_) return wait_untyped();
    if (cut_) return set_aside_cut();
    if (written) {
      hold_while_asked();
      return settle_once_read();
    }
    const Result<> released =
        release_held_row(*settling_, perch_, row_, broker::take_marked_ahead(*settling_, row_));
    if (released) return;
    os::report("INJECT_RELEASE_FAIL:{}: untyped message {} stays claimed ({})", endpoint_, row_,
               released.error());
  }

 private:
  // For the tests: while the file that KIV_TEST_SETTLE_HOLD names is there, at most ten seconds,
  // the writer that has written a message's last keys waits to take them as written, as a writer
  // that a loaded machine has stopped would: the program may read them and answer meanwhile.
  static void hold_while_asked() {
    static const auto held = os::env("KIV_TEST_SETTLE_HOLD");
    for (const os::Deadline deadline = std::chrono::seconds(10);
         held && os::exists(Path(*held)) && !deadline.passed();) {
      os::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void await_first_turn(const std::shared_ptr<InputWriter>& input, std::string_view bytes) {
    if (!input || bytes.empty() || unwritten_) return;
    if (put_backs_at_turn_ && *put_backs_at_turn_ != settling_->put_backs) {
      unwritten_ = Unwritten::behind_put_back;
      return;
    }
    switch (input->await_room(bytes.size(), longest_read_wait)) {
      case InputWriter::Room::made: break;
      case InputWriter::Room::none: unwritten_ = Unwritten::no_room; break;
      case InputWriter::Room::thrown_away_first: unwritten_ = Unwritten::behind_put_back; break;
    }
  }

  // Nothing more of the message is written: the program threw part of it away, or left it unread.
  // Asked before anything else is written, a person's keys among it.
  void cut_short(const InputWriter& input) {
    cut_how_ = input.input_flushes() != flushes_->flushes ? Loss::cut : Loss::left_unread;
    kept_ = input.may_keep_since(*flushes_);
    cut_ = true;
  }

  // The message's lines as a terminal that gives whole lines holds them: ctrl+u and ctrl+c begin
  // one again, and every other key takes a place in it, the key that ends it too. Whether the
  // terminal gave whole lines is asked at each write: a raw program reads its keys as they come.
  void measure_lines(const InputWriter* input, std::string_view bytes) {
    if (input && !whole_lines_) whole_lines_ = input->gives_whole_lines();
    for (const char key : bytes) {
      if (key == '\x15' || key == '\x03') {
        line_ = 0;
        continue;
      }
      ++line_;
      if (key == '\r' || key == '\n') {
        longest_line_ = std::max(longest_line_, line_);
        line_ = 0;
      }
    }
  }

  // The bytes of the message's longest line, with the key that ends it, where the terminal gave
  // whole lines and cut it; else 0. A line that no key ends yet is cut once one does.
  std::size_t cut_line() const {
    const std::size_t longest = std::max(longest_line_, line_ + 1);
    return whole_lines_ && longest > terminal::PtySession::canonical_line_bytes ? longest : 0;
  }

  // False where the keys that may complete the message are not to be written: their mark could not
  // be made, and a kill after they went in would have the message typed again with nothing to say
  // that it may have arrived. A lock that another process holds past one wait is waited for again,
  // with the settling let go between the waits. A mark that cannot be cleared leaves the message
  // in doubt, as a kill then would.
  bool mark_doubt(bool in_doubt, std::unique_lock<std::mutex>& settling) {
    if (ended_ || in_doubt_ == in_doubt) return true;
    home::SettlingSpool& spool = spool_of(*settling_, perch_);
    const auto change = [&] {
      return in_doubt ? spool.mark_in_doubt(row_) : spool.clear_doubt(row_);
    };
    Result<> marked = change();
    for (const os::Deadline until = longest_mark_wait;
         !marked && marked.error().kind == ErrorKind::would_block && !until.passed() && !ended_;) {
      settling.unlock();
      os::sleep_for(std::chrono::milliseconds(10));
      settling.lock();
      marked = change();
    }
    if (marked) {
      in_doubt_ = in_doubt;
      settling_->keys_went_ahead.erase(row_);  // Its row holds the mark of this record's now.
      return true;
    }
    if (!in_doubt) {
      os::report("INJECT_DOUBT_MARK_FAIL:{}: message {} stays marked in doubt ({})", endpoint_,
                 row_, marked.error());
      return true;
    }
    unmarked_ = fmt::format("{}", marked.error());
    return false;
  }

  // None of the message was written: it waits in its place, as one that found no room does. Some
  // was: it is cut there, as one whose rest the program threw away is.
  bool leave_unmarked(const InputWriter* input) {
    os::report(
        "INJECT_DOUBT_MARK_FAIL:{}: message {} could not be marked in its spool as one that may "
        "arrive twice ({}) — its last keys are not typed",
        endpoint_, row_, unmarked_);
    if (!flushes_) {
      unwritten_ = Unwritten::unmarked;
      return false;
    }
    cut_how_ = Loss::unmarked;
    kept_ = input && input->may_keep_since(*flushes_);
    cut_ = true;
    return false;
  }

  // None of the message was written: it waits in its place, untyped, until the program has read
  // enough to make room for it, or behind those that went back before it. Where it found no room,
  // the log says so once for each message, though it is tried at each turn.
  // One whose mark could not be made for another process's hold on the spool's lock is given back
  // once that lock is let go: left claimed, it would wait for the daemon's end.
  void wait_untyped() {
    const bool marked_ahead = broker::take_marked_ahead(*settling_, row_);
    Result<> released = release_held_row(*settling_, perch_, row_, marked_ahead);
    for (const os::Deadline until = longest_mark_wait;
         !released && *unwritten_ == Unwritten::unmarked &&
         released.error().kind == ErrorKind::would_block && !until.passed();) {
      os::sleep_for(std::chrono::milliseconds(10));
      released = release_held_row(*settling_, perch_, row_, marked_ahead);
    }
    bool first = false;
    if (*unwritten_ == Unwritten::no_room) {
      const std::lock_guard lock(settling_->mutex);
      first = std::exchange(settling_->waiting_for_room, row_) != row_;
    }
    if (first) {
      os::report(
          "INJECT_NO_ROOM:{}: the program has left so much unread that its terminal has no room "
          "for message {} — nothing of it is typed, and it waits until the program reads",
          endpoint_, row_);
    }
    tell(*settling_, std::span(&row_, 1), InjectTarget::Seen::unread);
    if (released) return;
    os::report("INJECT_RELEASE_FAIL:{}: untyped message {} stays claimed ({})", endpoint_, row_,
               released.error());
  }

  void set_aside_cut() {
    set_aside(settling_, perch_, endpoint_, row_, cut_how_, clears_line_, kept_);
    if (clears_line_) put_back_thrown_away(settling_, perch_, endpoint_);
  }

  // Keys in the terminal's input queue die with the daemon, or are thrown away by a program that
  // sets its terminal up as it starts, so the message stays in doubt until they have been read.
  // Keys thrown away are typed again, as keys that died would be; a message of which the program
  // read only what outlived a flush was cut.
  void settle_once_read() {
    const std::shared_ptr<InputWriter> input = input_.lock();
    if (!input) return release_unread(*settling_, perch_, endpoint_, row_);
    input->once_read(
        [settling = settling_, perch = perch_, endpoint = endpoint_, row = row_,
         behind = behind_kept_, clears_line = clears_line_.load(), cut_line = cut_line(),
         writer = input_](InputWriter::Reading reading) {
          switch (reading) {
            case InputWriter::Reading::read:
              forget_throwings(*settling, row);
              if (behind) return settle_behind_kept(*settling, perch, endpoint, row, *behind);
              if (cut_line != 0) return settle_too_long(*settling, perch, endpoint, row, cut_line);
              return settle_row(*settling, perch, endpoint, row);
            case InputWriter::Reading::thrown_away_behind:
              // From when the flush was seen: the program's word, which the verdict may have
              // waited for, comes after an idle report that follows its flush.
              if (const std::shared_ptr<InputWriter> held = writer.lock()) {
                settling->thrown_behind_a_read_ms = held->last_flush_seen_ms();
              } else {
                settling->thrown_behind_a_read_ms = os::now_ms();
              }
              [[fallthrough]];
            case InputWriter::Reading::thrown_away:
              if (behind) keep_on_line(*settling, *behind);
              return type_again(settling, perch, endpoint, row);
            case InputWriter::Reading::cut:
              return set_aside(settling, perch, endpoint, row, Loss::cut, clears_line, false);
            case InputWriter::Reading::in_doubt:
              forget_throwings(*settling, row);
              return settle_unseen_in_doubt(*settling, perch, endpoint, row);
            case InputWriter::Reading::unread:
              return release_unread(*settling, perch, endpoint, row);
          }
        },
        flushes_.value_or(InputWriter::Mark{}),
        {.answer = answer_, .at_ms = keys_at_ms_, .least_read = least_read_});
    // The turn that waits for the last keys to be written waits no more for them.
    if (settling_->told && settling_->heeds_read) settling_->told->wake();
  }

  const std::shared_ptr<Settling> settling_;
  const std::weak_ptr<InputWriter> input_;
  const home::Perch perch_;
  const std::string endpoint_;
  const home::SpoolId row_;
  const std::shared_ptr<InputWriter::Answer> answer_;
  // Of the terminal's input before the first write, and when that was: the writer's.
  std::optional<InputWriter::Mark> flushes_;
  std::optional<os::Instant> first_written_;
  std::uint64_t keys_at_ms_ = 0;  // When the last keys were written.
  std::uint64_t least_read_ = 0;  // Of the keys written so far.
  // The writer's (measure_lines): the longest line that a key has ended, the one begun since, and
  // whether the terminal gave whole lines at a write.
  std::size_t longest_line_ = 0;
  std::size_t line_ = 0;
  bool whole_lines_ = false;
  std::atomic<bool> clears_line_ = false;
  std::atomic<bool> cut_ = false;
  // The writer's: the program may keep keys of this message after its cut.
  bool kept_ = false;
  // The writer's: the message given up before this one, whose keys the program may keep on the
  // line that this one is typed into.
  std::optional<home::SpoolId> behind_kept_;
  const std::optional<std::uint64_t> put_backs_at_turn_;
  // The writer's, once it has the first keys: why none of them was written, if none was. Behind
  // a put-back: behind messages that the program threw away, gone back to the spool or about to.
  // Unmarked: the spool could not be told that its keys were going in.
  enum class Unwritten { no_room, behind_put_back, unmarked };
  std::optional<Unwritten> unwritten_;
  Loss cut_how_ = Loss::cut;  // The writer's, set before `cut_`.
  std::string unmarked_;      // The writer's: why the mark could not be made.
  bool in_doubt_ = false;
  bool ended_ = false;
};

namespace {

class Step final : public RowStep {
 public:
  Step(std::shared_ptr<InjectTarget::Typing> typing, bool may_complete, bool settles,
       bool signal_lead)
      : typing_(std::move(typing)),
        may_complete_(may_complete),
        settles_(settles),
        signal_lead_(signal_lead) {}
  // Dropped unwritten: the message waits again.
  ~Step() override {
    if (settles_ && !done_) typing_->end(false);
  }

  bool before_write(std::string_view bytes) override {
    return signal_lead_ ? typing_->mark_signal_lead(bytes) : typing_->mark(bytes, may_complete_);
  }
  void after_write(bool written) override {
    done_ = true;
    if (settles_) typing_->end(written);
  }

 private:
  const std::shared_ptr<InjectTarget::Typing> typing_;
  const bool may_complete_;
  const bool settles_;
  const bool signal_lead_;
  bool done_ = false;
};

}  // namespace

void InjectTarget::note_marked_ahead(home::SpoolId row) const {
  const std::lock_guard lock(settling->mutex);
  settling->marked_ahead.insert(row);
}

bool InjectTarget::take_marked_ahead(home::SpoolId row) const {
  return broker::take_marked_ahead(*settling, row);
}

void InjectTarget::prepare_settling(const SessionLetter& letter) const {
  if (!perch || !letter.row) return;
  const std::lock_guard lock(settling->mutex);
  std::ignore = spool_of(*settling, *perch).open();  // Else the settle opens it.
}

std::optional<home::Doubt> InjectTarget::give_up(const SessionLetter& letter) const {
  if (!perch || !letter.row) return std::nullopt;
  const home::SpoolId row = *letter.row;
  Result<std::optional<home::Doubt>> settled;
  {
    const std::lock_guard lock(settling->mutex);
    home::SettlingSpool& spool = spool_of(*settling, *perch);
    // Marked only ahead of keys that never went: none that may complete it were written.
    if (settling->marked_ahead.erase(row) != 0) {
      const Result<> lost = spool.settle_in_doubt(row, home::Doubt::may_be_lost);
      settled = lost ? Result<std::optional<home::Doubt>>(home::Doubt::may_be_lost)
                     : Result<std::optional<home::Doubt>>(fail(lost.error()));
    } else {
      settled = spool.settle_as_marked(row);
    }
  }
  tell(*settling, std::span(&row, 1), Seen::given_up);
  if (settled) return *settled;
  os::report("INJECT_SETTLE_FAIL:{}: message {} stays claimed ({}) — it may be typed again",
             endpoint, row, settled.error());
  return std::nullopt;
}

void InjectTarget::doubt_left_line(home::SpoolId row, bool ran_nothing) const {
  if (!perch) return;
  Result<bool> doubted = false;
  {
    const std::lock_guard lock(settling->mutex);
    doubted = spool_of(*settling, *perch).doubt_settled(row);
  }
  if (!doubted) {
    os::report("INJECT_DOUBT_MARK_FAIL:{}: message {} stays settled unmarked ({})", endpoint, row,
               doubted.error());
    return;
  }
  if (!*doubted) {
    os::report(
        "INJECT_DOUBT_MARK_FAIL:{}: message {} is not settled as handed over, and is left "
        "unmarked",
        endpoint, row);
    return;
  }
  os::report(
      "INJECT_LEFT_LINE_IN_DOUBT:{}: message {} was typed after a person let go of a line that "
      "they had begun, {} — it is not typed again, and stays marked in doubt as one that may not "
      "have arrived (kiv spool-audit {})",
      endpoint, row,
      ran_nothing ? "and the program did not say that it was busy within its moment: it may have "
                    "gone into that line, and nothing ran it"
                  : "and its translation ended no line first: it went into what was left there, "
                    "and what ran was that line",
      endpoint);
}

void InjectTarget::interrupt_unanswered(const SessionLetter& letter, bool last) const {
  if (!perch || !letter.row) return respool(letter);
  const home::SpoolId row = *letter.row;
  const bool marked_ahead = take_marked_ahead(row);
  Result<> done;
  if (last) {
    const std::lock_guard lock(settling->mutex);
    done = spool_of(*settling, *perch).settle_in_doubt(row, home::Doubt::may_be_lost);
  } else {
    done = release_held_row(*settling, *perch, row, marked_ahead);
  }
  tell(*settling, std::span(&row, 1), Seen::unread);  // Nothing of it was typed.
  if (done) return;
  os::report("INJECT_RELEASE_FAIL:{}: untyped message {} stays claimed ({})", endpoint, row,
             done.error());
}

std::shared_ptr<InjectTarget::Typing> InjectTarget::begin_typing(
    const SessionLetter& letter) const {
  if (!perch || !letter.row) return nullptr;
  std::shared_ptr<InputWriter::Answer> answer;
  {
    const std::lock_guard lock(settling->mutex);
    settling->seen.erase(*letter.row);  // Of an earlier typing.
    if (letter.has_turn) {
      answer = std::make_shared<InputWriter::Answer>(letter.behind_an_owed_report,
                                                     letter.says_when_busy, letter.says_nothing);
      settling->answers[*letter.row] = answer;
    }
  }
  return std::make_shared<Typing>(
      settling, input, *perch, endpoint, *letter.row, std::move(answer),
      letter.has_turn ? std::optional<std::uint64_t>(put_backs_at_turn_) : std::nullopt);
}

void InjectTarget::note_clears_line(const std::shared_ptr<Typing>& typing) {
  if (typing) typing->note_clears_line();
}

std::shared_ptr<RowStep> InjectTarget::step(const std::shared_ptr<Typing>& typing,
                                            bool may_complete, bool settles, bool signal_lead) {
  if (!typing) return nullptr;
  return std::make_shared<Step>(typing, may_complete, settles, signal_lead);
}

namespace {

// How long the keys of a message kept marked with its row may go unsettled before the row is told
// that they went: past the time that a program which reads at once takes, within the moment that
// the turn first waits for its word.
constexpr std::uint64_t keys_went_told_after_ms = 100;

}  // namespace

void InjectTarget::tell_keys_went(home::SpoolId row) const {
  if (!perch) return;
  const std::lock_guard lock(settling->mutex);
  const auto found = settling->keys_went_ahead.find(row);
  if (found == settling->keys_went_ahead.end() ||
      os::now_ms() < found->second + keys_went_told_after_ms) {
    return;
  }
  // Left as it is where it fails, it is told at the next look, or settled first.
  if (spool_of(*settling, *perch).confirm_mark(row)) settling->keys_went_ahead.erase(found);
}

std::optional<InjectTarget::Seen> InjectTarget::await_seen(
    home::SpoolId row, const std::function<bool()>& gives_up, const std::function<bool()>& wait,
    const std::function<bool()>& heeds_read) const {
  // Cleared only once a wait has seen it readable: left readable by an earlier message, it ends
  // the first wait at once, and is cleared then.
  for (bool told = false;; told = wait()) {
    tell_keys_went(row);
    // Said and cleared before the look, so that what is told after it wakes the wait.
    settling->heeds_read = heeds_read();
    if (told && settling->told) settling->told->clear();
    {
      const std::lock_guard lock(settling->mutex);
      if (const auto found = settling->seen.find(row); found != settling->seen.end()) {
        const Seen seen = found->second;
        settling->seen.erase(found);
        return seen;
      }
    }
    if (gives_up()) return std::nullopt;
  }
}

std::optional<os::FdRef> InjectTarget::told_fd() const {
  if (!settling->told) return std::nullopt;
  return settling->told->fd();
}

bool InjectTarget::was_thrown_away(home::SpoolId row) const {
  const std::lock_guard lock(settling->mutex);
  const auto found = settling->seen.find(row);
  return found != settling->seen.end() &&
         (found->second == Seen::thrown_away || found->second == Seen::given_up);
}

std::optional<InjectTarget::Seen> InjectTarget::told_of(home::SpoolId row) const {
  const std::lock_guard lock(settling->mutex);
  const auto found = settling->seen.find(row);
  return found == settling->seen.end() ? std::nullopt : std::optional(found->second);
}

bool InjectTarget::awaits_word(home::SpoolId row) const {
  const std::lock_guard lock(settling->mutex);
  const auto found = settling->answers.find(row);
  return found != settling->answers.end() && found->second && found->second->asked();
}

bool InjectTarget::waits_for_room(home::SpoolId row) const {
  const std::lock_guard lock(settling->mutex);
  return settling->waiting_for_room == row;
}

std::shared_ptr<InputWriter::Answer> InjectTarget::take_answer(home::SpoolId row) const {
  const std::lock_guard lock(settling->mutex);
  const auto found = settling->answers.find(row);
  if (found == settling->answers.end()) return nullptr;
  std::shared_ptr<InputWriter::Answer> answer = std::move(found->second);
  settling->answers.erase(found);
  return answer;
}

void InjectTarget::stamp_translation_fault(std::optional<std::string_view> reason) const {
  if (perch) std::ignore = home::set_translation_fault(*perch, reason);
}

}  // namespace kiv::broker
