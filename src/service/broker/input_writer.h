// The one road into a session's terminal: a bounded queue, and the thread that empties it while
// records wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/os/channel.h"
#include "base/os/path.h"
#include "base/os/process_identity.h"
#include "base/os/this_process.h"
#include "core/home/perch.h"
#include "link/terminal/pty_session.h"
#include "service/broker/delivery_bytes.h"

namespace kiv::broker {

// $KIV_INPUT_QUEUE_DEPTH, or else 4096 records.
std::size_t input_queue_depth();

// The fewest bytes that a program reads which has taken all of `keys`, written after keys of which
// it reads at least `before`: in canonical mode the terminal keeps its line's editing keys for
// itself, with what they rub out, and a key that ends the program or signals it is not read.
std::uint64_t least_read_of(std::string_view keys, std::uint64_t before = 0);

// With $KIV_INJECT_DEBUG_KEYS set, each key that a person types and each write to a session's
// terminal is logged as it comes, in an INJECT_KEYS line: `what` names the step.
bool traces_keys();
void trace_keys(std::string_view what, std::string_view keys);

// For any number of threads. A refusal for want of room shows in the perch's record as
// `input_backpressure`, until a record is accepted again.
//
// A session that nobody types into holds no thread: the writer's takes a thread with the first
// record, and lets go of it once the queue has stayed empty for a moment, and nothing waits to be
// seen read. It keeps the writer alive meanwhile. A thread let go of waits a while for the next
// record of any session, and takes it, before it ends.
class InputWriter : public std::enable_shared_from_this<InputWriter> {
 public:
  static std::shared_ptr<InputWriter> create(std::shared_ptr<const terminal::PtySession> pty,
                                             std::optional<home::Perch> perch,
                                             std::size_t depth = input_queue_depth());

  // Never waits for the terminal, and for room only until `room`. Fails with would_block when
  // the queue is full, and with broken_pipe once it is closed.
  Result<> enqueue_record(InputRecord record, os::Deadline room = os::Instant{});

  // What became of what was written.
  enum class Reading {
    read,         // A look found the terminal's input queue empty.
    thrown_away,  // The program threw its unread input away first.
    // It read what came before, and then threw the rest away, as a program does that sets its
    // terminal up again once it has read a line: it is not waiting for more.
    thrown_away_behind,
    cut,  // It threw part of it away, and read what came after as it said.
    // A flush took what was written, or the program read it: keys typed behind others that it
    // had not read, which its word cannot tell from them, and what it read cannot either.
    in_doubt,
    unread,  // The session closed first.
  };
  // How many bytes the program that the terminal reads for had read, of whatever it read, by its
  // first thread's count: the leader of its foreground group, or the program that it runs where it
  // is a wrapper (PtySession::foreground_program).
  struct Reads {
    os::Pid process = 0;
    std::uint64_t bytes = 0;
    std::uint64_t calls = 0;  // How many reads brought them, and others that brought nothing.
    // The reads of the terminal, by any process, counted after `bytes`: bytes that the program
    // read in more reads than the terminal was read in came from elsewhere too.
    std::uint64_t terminal_reads = 0;
    // The reads through /dev/tty, of every terminal, and whether the process held it open: one
    // that did may read its terminal by that name, as Python's `getpass` does.
    std::uint64_t controlling_reads = 0;
    bool holds_controlling = false;
    std::uint64_t controlling_opens = 0;  // How many times /dev/tty had been opened, by anyone.
  };
  // Where the terminal's input stood: how many times the program had thrown it away, how many
  // bytes had been written, and how many it had read, where that can be told.
  // With the reads, what the terminal held unread then, which the program reads before anything
  // written after: the reads are counted only where that held still while they were.
  // And, reads or not, the most that the terminal was found to hold unread.
  struct Mark {
    std::uint64_t flushes = 0;
    std::uint64_t written = 0;
    std::optional<Reads> reads;
    std::uint64_t ahead = 0;
    std::uint64_t held = 0;
  };
  // Ask before the first write of what once_read() is to answer for.
  Mark input_mark() const;
  std::uint64_t input_flushes() const { return pty_->input_flushes(); }
  // When a look for what was read last found that the program had thrown its input away.
  std::uint64_t last_flush_seen_ms() const { return flush_seen_ms_; }
  std::uint64_t input_written() const { return pty_->input_written(); }
  // For the writer's thread, before it writes more of what it has begun: until the program has
  // read all that was written, it has thrown its input away since `flushes` were counted, or the
  // session has closed, which give true; or until the program has read none of it for `patience`
  // since `from`, and since it last read any, which gives false. In canonical mode a line is read
  // only whole, so a part of one passes for read.
  //
  // The program's side of the terminal holds only so much: what is written beyond that while the
  // program reads nothing waits on its way in, and outlives a flush that a change of the
  // terminal's settings makes, which takes only what came before it.
  [[nodiscard]] bool await_read(std::uint64_t flushes, os::Instant from,
                                os::Duration patience) const;
  // Whether every byte written since `since` still waits unread, with the terminal thrown away
  // `flushes` times: a flush that came while they were on their way in then took none of them.
  [[nodiscard]] bool holds_all_since(const Mark& since, std::uint64_t flushes) const;
  // Whether keys written since `since` may be left to the program after a flush: its side of the
  // terminal holds some unread, which came after the flush, or it has read some since `since`,
  // before the flush or after it, or that cannot be told, as in canonical mode, where the keys of
  // a line begun show nowhere. Where nothing is written meanwhile, and a person's keys are held
  // back, they are the keys written since.
  [[nodiscard]] bool may_keep_since(const Mark& since) const;
  // For the writer's thread, before the first write of what it begins: until the program's side
  // of the terminal has room for `size` more bytes beside those that it holds unread, or holds
  // none (made); or until the program has read none for `patience`, and since it last read any
  // (none). Or until the program has thrown input away that is not yet told of (once_read), which
  // is to be typed again first (thrown_away_first). A flush while it waits, with nothing written
  // before still to be told of, only makes room.
  enum class Room { made, none, thrown_away_first };
  [[nodiscard]] Room await_room(std::size_t size, os::Duration patience) const;
  // The program's own word on keys that the terminal cannot tell read from thrown away: a flush
  // seen since they were due, with the keys gone by then, came either before they reached the
  // program's side, or after it had read them all, as a program does that sets its terminal up
  // again once it has read a line. Told once, by whoever hears the program; until then, or until
  // the writer tires of waiting, those keys are neither.
  class Answer {
   public:
    // `behind_an_owed_report`: the message before these keys still owed its busy report as they
    // were typed, and a report that comes after them may be that one. `says_when_busy`: the
    // program has said that it is busy before, so its word on these keys may come.
    // `says_nothing`: it never has, and has let a message's moment pass without a word: none will
    // come of these keys.
    explicit Answer(bool behind_an_owed_report = false, bool says_when_busy = false,
                    bool says_nothing = false)
        : spent_ms_(behind_an_owed_report ? unknown : 0),
          says_when_busy_(says_when_busy),
          says_nothing_(says_nothing) {}

    void tell(bool read) {
      int unsaid = 0;
      said_.compare_exchange_strong(unsaid, read ? 1 : 2);
    }
    std::optional<bool> said() const {
      const int said = said_;
      return said == 0 ? std::nullopt : std::optional(said == 1);
    }
    // Whether the writer waits for it: only then is its word needed.
    bool asked() const { return asked_; }
    // Where the input stood once the keys were written, and when the last of them were: set as
    // once_read() is called.
    // Only a report after that, with nothing written since, answers for them.
    std::uint64_t written_after() const { return written_after_; }
    std::uint64_t written_at_ms() const { return written_at_ms_; }
    // The turn's holder, which hears the program, has found the report that the message before
    // owed, timed no later than `until_ms`; or, at 0, found that none of those to come is that
    // one's.
    void spend_reports(std::uint64_t until_ms) { spent_ms_ = until_ms; }
    // Whether a busy report made at `at_ms` may be the program's word on these keys: not one that
    // answers the message before, nor, until the turn's holder has found that one, any at all.
    bool may_be_answered_at(std::uint64_t at_ms) const {
      const std::uint64_t spent = spent_ms_;
      return spent != unknown && at_ms > spent;
    }
    bool says_when_busy() const { return says_when_busy_; }
    bool says_nothing() const { return says_nothing_; }

   private:
    friend class InputWriter;
    static constexpr std::uint64_t unknown = ~std::uint64_t{0};
    std::atomic<std::uint64_t> spent_ms_;
    const bool says_when_busy_;
    const bool says_nothing_;
    std::atomic<int> said_ = 0;
    std::atomic<bool> asked_ = false;
    std::atomic<std::uint64_t> written_after_ = 0;
    std::atomic<std::uint64_t> written_at_ms_ = 0;
  };
  // Of the keys that once_read() answers for.
  struct Keys {
    // The program's word on them, where someone is to hear it.
    std::shared_ptr<Answer> answer;
    // When the last of them were written, where that was before the call.
    std::uint64_t at_ms = 0;
    // The fewest bytes that a program which took them all has read (least_read_of): where it has
    // read as many since they were due, a flush that the terminal tells of came after it took
    // them. None is told so from what it read.
    std::uint64_t least_read = 0;
  };
  // Tells `then` what became of all that was written before the call, and since `since`: once it
  // is known, on the writer's thread, which this starts if need be.
  using ThenRead = std::function<void(Reading)>;
  void once_read(ThenRead then, Mark since, Keys keys);
  void once_read(ThenRead then, Mark since) {
    once_read(std::move(then), std::move(since), Keys{});
  }
  // Has the writer look at once whether what it waits on has been read: for one who has just
  // given the program's word.
  void look_now();
  // Called after each look that has told some that their input was thrown away, once all that it
  // told have been: those of one look can then be put back at once.
  void after_throwings_away(std::function<void()> then);

  // Whether the terminal acts on one of the keys as soon as it is written, throwing away what the
  // program has not read (PtySession::flushing_keys).
  bool flushes_at(std::string_view keys) const;
  // Those keys, for now (PtySession::flushing_keys).
  std::string flushing_keys() const { return pty_->flushing_keys(); }
  // The keys that the terminal makes signals of for now (PtySession::signal_keys).
  std::string signal_keys() const { return pty_->signal_keys(); }
  // Those whose signals the program does not ignore (PtySession::heeded_signal_keys).
  std::string heeded_signal_keys() const { return pty_->heeded_signal_keys(); }
  // Whether the program sleeps in its read (PtySession::program_awaits_input).
  std::optional<bool> program_awaits_input() const { return pty_->program_awaits_input(); }
  // The call that it sleeps in (PtySession::awaited_call).
  std::optional<std::string> awaited_call() const { return pty_->awaited_call(); }
  // How many times the program has read its terminal (PtySession::program_reads).
  std::optional<std::uint64_t> program_reads() const { return pty_->program_reads(); }
  // Whether the program has read all that was written to it, as far as can be told
  // (PtySession::unread_input).
  bool nothing_unread() const {
    const auto unread = pty_->unread_input();
    return unread && *unread == 0;
  }
  // Whether the terminal gives the program whole lines for now (PtySession::gives_whole_lines).
  bool gives_whole_lines() const { return pty_->gives_whole_lines(); }
  // Waits until all that was queued before the call has been written, the program has read it
  // and it has been judged read; or until `until`, which gives false. For the thread of one who
  // holds such keys back meanwhile.
  bool await_judged(os::Deadline until) const;

  // What is queued is still written, as far as the terminal takes it.
  void close();

  const DeliveryBytes& delivery() const { return delivery_; }

 private:
  InputWriter(std::shared_ptr<const terminal::PtySession> pty, std::optional<home::Perch> perch,
              std::size_t depth);

  enum class Awaiting { reads, no_reads };
  void run(Awaiting awaiting = Awaiting::reads);
  void write(InputRecord& record);
  void start_writing();
  bool may_stop_writing(Awaiting awaiting);
  std::optional<os::Instant> next_look() const;
  void look_for_reads();
  void end_reads();
  os::Sent submit(InputRecord record, os::Deadline room);
  void stamp_backpressure(bool on);

  const std::shared_ptr<const terminal::PtySession> pty_;
  const std::optional<home::Perch> perch_;
  os::Channel<InputRecord> queue_;
  std::atomic<std::size_t> unwritten_ = 0;  // Records in the queue, or in the thread's hands.
  DeliveryBytes delivery_;
  std::atomic<bool> backpressure_ = false;
  std::mutex stamping_;
  std::mutex writing_;  // Guards `has_writer_`, which is true while a thread empties the queue.
  bool has_writer_ = false;
  struct AwaitedRead {
    ThenRead then;
    Mark since;
    std::shared_ptr<Answer> answer;
    std::uint64_t least_read = 0;
    // The most that the terminal could have given the program since its reads were counted: what
    // it held then, and what has been written since `written_then`.
    std::uint64_t held_then = 0;
    std::uint64_t written_then = 0;
    // The most that the program had to read, from when its reads were counted, before it came to
    // the first of the keys: bytes written before them and still unread then.
    std::uint64_t ahead = 0;
    // Of the keys, the most that a terminal which gives whole lines keeps for itself, unread and
    // uncounted: with those, keys all counted unread were not read at all.
    std::uint64_t kept_by_terminal = 0;
    // The bytes written once the last of the keys were: what was written after them, as a
    // person's keys, may wait unread behind them once the program has read them.
    std::uint64_t written_after = 0;
    std::optional<os::Instant> asked_until;  // While the program's answer is awaited.
    // While its busy report is awaited, for keys that its reads cover in more reads than the
    // terminal was read in.
    std::optional<os::Instant> busy_word_until;
    // What the program read tells, as the flush was seen, where it read none of them.
    std::optional<Reading> none_read;

    bool judged_by_reads() const { return least_read != 0 && since.reads; }
  };
  // Whether it holds /dev/tty open is left unsaid (false): a look at its descriptors costs more
  // than the rest of the count, and is made only where it is needed. The program is looked for
  // afresh where the terminal reads for another group than at the last count, or the program then
  // counted has gone, or the count is `fresh`, as a message's first is: a wrapper may run another
  // program in the same group, and a look for it walks its processes.
  enum class Lookup { kept, fresh };
  std::optional<Reads> reads(Lookup lookup = Lookup::kept) const;
  std::optional<Reads> with_terminal_reads(os::Pid process, const os::ReadCounts& counts) const;
  bool holds_controlling(const Reads& counted) const;
  static bool may_read_controlling(const Reads& before, const Reads& now);
  bool await_unread(const std::function<bool(std::size_t)>& enough, os::Instant from,
                    os::Duration patience) const;
  // Whether more reads than the terminal was read in may bring the bytes; and whether reads
  // through /dev/tty count where the process was not seen holding it (may_read_controlling).
  enum class Calls { counted, uncounted };
  enum class Controlling { may_read, held };
  static bool took_all(const AwaitedRead& awaited, const std::optional<Reads>& now,
                       std::uint64_t written, Calls calls = Calls::counted,
                       Controlling controlling = Controlling::may_read);
  static std::optional<std::uint64_t> read_since(const AwaitedRead& awaited,
                                                 const std::optional<Reads>& now);
  static std::optional<Reading> took_none(const AwaitedRead& awaited,
                                          const std::optional<Reads>& now);
  std::string terminal_seen() const;
  static void trace_judgement(const AwaitedRead& awaited, const std::optional<Reads>& now,
                              std::uint64_t written);
  static bool took_too_few(const AwaitedRead& awaited, const std::optional<Reads>& now);
  static bool read_them_past_the_terminal(const AwaitedRead& awaited,
                                          const std::optional<Reads>& now);
  static bool read_up_to_later_keys(const AwaitedRead& awaited, std::size_t unread,
                                    std::uint64_t written);
  // Of the process that the terminal read for when the keys were due, in the foreground or not.
  std::optional<Reads> reads_of(os::Pid process) const;
  static bool read_past(const AwaitedRead& awaited, const std::optional<Reads>& now,
                        std::uint64_t written);

  mutable std::mutex
      reads_;  // Guards `awaiting_read_` and `flushes_seen_`, taken after `writing_`.
  std::vector<AwaitedRead> awaiting_read_;
  std::uint64_t flushes_seen_ = 0;
  std::atomic<std::uint64_t> flush_seen_ms_ = 0;
  std::function<void()> after_throwings_away_;
  os::Duration look_interval_{};  // Grows while the program reads nothing.
  os::Instant next_look_{};
  // The last process whose descriptors were looked at and held no /dev/tty, and how many times
  // /dev/tty had been opened before the look (PtySession::controlling_terminal_opens).
  struct HoldsNone {
    os::Pid process = 0;
    std::uint64_t opens = 0;
  };
  // Its file stays open while the terminal reads for the same program, which was found for the
  // group that it read for then.
  struct CountedProgram {
    os::Pid group = 0;
    os::Pid program = 0;
    bool readable = false;  // Whether its counts could be read then.
    // Whether the walk to it was sure: not where it stopped at a process that may wrap another.
    bool sure = true;
  };
  mutable std::mutex read_counter_mutex_;
  mutable os::ReadCounter read_counter_;                   // Under `read_counter_mutex_`.
  mutable std::optional<CountedProgram> counted_program_;  // Under `read_counter_mutex_`.
  // Of the group's leader, where the walk to the program begins: under `read_counter_mutex_`.
  mutable os::ChildLister leader_children_;
  mutable std::mutex holds_none_mutex_;
  mutable std::optional<HoldsNone> holds_none_;  // Under `holds_none_mutex_`.
};

}  // namespace kiv::broker
