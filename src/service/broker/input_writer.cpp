#include "service/broker/input_writer.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "base/os/reused_threads.h"
#include "base/os/thread.h"
#include "core/home/info_updates.h"
#include "core/home/markers.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t max_keystroke_size = 64;
// How long the writer's thread waits for a next record before it ends: a message is typed as
// several records, and a person's keys come in bursts.
constexpr auto writer_linger = 500ms;
// A writer's thread that has lingered in vain waits a while longer for the writer of any session,
// so that messages typed now and then into many sessions need not start a thread each. Those
// that wait are few, so what they keep stays small however many sessions a node has.
constexpr std::size_t most_writer_threads_waiting = 4;
constexpr auto writer_thread_kept = 10s;

os::ReusedThreads& writer_threads() {
  static auto* const threads =
      new os::ReusedThreads("session-input", most_writer_threads_waiting, writer_thread_kept);
  return *threads;
}
// How soon the writer looks again whether the program has read what was typed, at first and at
// most: a program that reads at once has done so by the next look, most of the time.
constexpr os::Duration first_look = 100us;
constexpr os::Duration latest_look = 20ms;
// How long after a message's last keys the writer first looks whether the program has read them.
// By then the kernel has handed them to the program's side, which a look that came sooner would
// sleep for, and a program that reads at once has read them: the writer's thread wakes once for
// them, not twice. A flush counted by the time they are written, or told of later (look_now), has
// the look made at once.
constexpr os::Duration first_read_look = 250us;
// How long keys in question wait for the program's word at most, should nobody give it.
constexpr os::Duration longest_answer = 3s;

}  // namespace

std::size_t input_queue_depth() {
  const std::uint64_t depth = os::env_unsigned("KIV_INPUT_QUEUE_DEPTH").value_or(0);
  return depth != 0 ? depth : 4096;
}

// A kill of the line or of a word of it may take all before it; a rub-out, a character of up to
// four bytes. A control key other than those that end a line or a tab may be the terminal's own.
std::uint64_t least_read_of(std::string_view keys, std::uint64_t before) {
  constexpr unsigned char kill = 0x15, word_kill = 0x17, rub_out = 0x7f, back_space = 0x08;
  for (const unsigned char key : keys) {
    if (key == kill || key == word_kill) {
      before = 0;
    } else if (key == rub_out || key == back_space) {
      before -= std::min<std::uint64_t>(before, 4);
    } else if (key >= 0x20 || key == '\t' || key == '\r' || key == '\n') {
      ++before;
    }
  }
  return before;
}

bool traces_keys() {
  static const bool traces = os::env("KIV_INJECT_DEBUG_KEYS").has_value();
  return traces;
}

// For the tests: while the file that KIV_TEST_LOOK_HOLD names is there, at most ten seconds, the
// writer's looks at what the program has read wait, as a writer that a loaded machine has stopped
// would: the program may read its keys, throw away what follows and report meanwhile.
void hold_look() {
  static const auto held = os::env("KIV_TEST_LOOK_HOLD");
  for (const os::Deadline deadline = std::chrono::seconds(10);
       held && os::exists(Path(*held)) && !deadline.passed();) {
    os::sleep_for(std::chrono::milliseconds(5));
  }
}

// For the tests: while the file that `held` names is there, at most ten seconds, the writer that
// is about to type a message's first keys waits, as a writer that a loaded machine has stopped
// would: the program may set its terminal up meanwhile. KIV_TEST_ROOM_HOLD holds it once it has
// counted the flushes to wait for room, and KIV_TEST_MARK_HOLD once it has counted them to note
// where the terminal's input stands. It leaves a file of that name and `.reached` as it waits.
void hold_before_keys(const std::optional<std::string>& held) {
  if (!held || !os::exists(Path(*held))) return;
  std::ignore = os::write_file(Path(*held + ".reached"), "");
  for (const os::Deadline deadline = std::chrono::seconds(10);
       os::exists(Path(*held)) && !deadline.passed();) {
    os::sleep_for(std::chrono::milliseconds(5));
  }
}

void trace_keys(std::string_view what, std::string_view keys) {
  std::string listed;
  for (const unsigned char byte : keys) listed += fmt::format(" {:02x}", byte);
  if (!listed.empty()) listed.erase(0, 1);
  os::report("INJECT_KEYS:{} at_ms={} n={} bytes=[{}]", what, os::now_ms(), keys.size(), listed);
}

// The terminal as the keys just written found it, for the log of keys: whether it gives the
// program whole lines, what it holds unread, and how often it has thrown its input away. A key lost
// after it was read is then told from one thrown away, or taken in the middle of a line.
std::string InputWriter::terminal_seen() const {
  const auto unread = pty_->unread_input();
  return fmt::format("lines={} unread={} flushes={}", pty_->gives_whole_lines(),
                     unread ? fmt::to_string(*unread) : "?", pty_->input_flushes());
}

// What a judgement by the program's reads weighed, for the log of keys.
void InputWriter::trace_judgement(const AwaitedRead& awaited, const std::optional<Reads>& now,
                                  std::uint64_t written) {
  const auto listed = [](const std::optional<Reads>& reads) {
    if (!reads) return std::string("none");
    return fmt::format("pid={} bytes={} calls={} terminal={} controlling={} holds={}",
                       reads->process, reads->bytes, reads->calls, reads->terminal_reads,
                       reads->controlling_reads, reads->holds_controlling);
  };
  os::report(
      "INJECT_KEYS:judged at_ms={} before=[{}] now=[{}] ahead={} least_read={} held_then={} "
      "written_then={} written={} flushes_then={}",
      os::now_ms(), listed(awaited.since.reads), listed(now), awaited.ahead, awaited.least_read,
      awaited.held_then, awaited.written_then, written, awaited.since.flushes);
}

InputWriter::InputWriter(std::shared_ptr<const terminal::PtySession> pty,
                         std::optional<home::Perch> perch, std::size_t depth)
    : pty_(std::move(pty)),
      perch_(std::move(perch)),
      queue_(depth),
      delivery_(perch_ ? std::optional<Path>(perch_->dir()) : std::nullopt) {}

std::shared_ptr<InputWriter> InputWriter::create(std::shared_ptr<const terminal::PtySession> pty,
                                                 std::optional<home::Perch> perch,
                                                 std::size_t depth) {
  std::shared_ptr<InputWriter> writer(new InputWriter(std::move(pty), std::move(perch), depth));
  writer->pty_->on_input_flush([weak = std::weak_ptr(writer)] {
    if (const std::shared_ptr<InputWriter> held = weak.lock()) held->look_now();
  });
  return writer;
}

// A program that has thrown its unread input away is told so at once, before it can say that it
// is idle again, which would offer what was thrown away only once it has been put back.
void InputWriter::look_now() {
  {
    const std::lock_guard lock(reads_);
    if (awaiting_read_.empty()) return;
    next_look_ = os::now();
  }
  // Written as nothing, it wakes the writer's thread, which stays while a look is due.
  ++unwritten_;
  if (queue_.offer(InputRecord{}) != os::Sent::accepted) --unwritten_;
}

// The writes and looks of all that the thread writes share one descriptor of the program's side,
// opened at the first of them and let go of as the thread leaves the session: messages typed a
// moment apart open it once. The program's end closes the queue, which ends the thread's wait, so
// the terminal's hang-up waits for none of the writer's.
void InputWriter::run(Awaiting awaiting) {
  std::optional<terminal::PtyMaster::PeerHold> peer;
  while (true) {
    const auto look = awaiting == Awaiting::reads ? next_look() : std::nullopt;
    auto record = queue_.receive(look ? os::Deadline(*look) : os::Deadline(writer_linger));
    if (!peer && (record || look)) peer.emplace(pty_->hold_peer());
    if (record) write(*record);
    if (!record && record.error() == os::NotReceived::closed) {
      end_reads();
    } else if (look && os::Deadline(*look).passed()) {
      look_for_reads();
    }
    // Only a wait for records ends the thread: one that ended on a look, which may have told the
    // last of what was awaited, lingers for the next records as any other does.
    if (!record && !look && may_stop_writing(awaiting)) return;
  }
}

void InputWriter::after_throwings_away(std::function<void()> then) {
  const std::lock_guard lock(reads_);
  after_throwings_away_ = std::move(then);
}

// The first look hands the terminal what is still on its way in, so that a flush after it finds
// the keys there: one before it may leave them for the program to read. It waits a moment for
// the program to read them, unless the terminal has thrown its input away since `since` already.
// A flush is asked of what has been counted, with the keys awaited: news of one that no read has
// taken yet is the drain's to take, which tells of it (look_now) once they are awaited, or before,
// having counted it by then.
void InputWriter::once_read(ThenRead then, Mark since, Keys keys) {
  if (keys.answer) {
    keys.answer->written_after_ = pty_->input_written();
    keys.answer->written_at_ms_ = keys.at_ms != 0 ? keys.at_ms : os::now_ms();
  }
  {
    const std::lock_guard lock(reads_);
    const bool flushed = pty_->input_flushes_counted() != since.flushes;
    next_look_ = flushed ? os::now() : os::now() + first_read_look;
    const std::uint64_t written_then = since.written;
    const std::uint64_t ahead = since.ahead;
    const std::uint64_t own = pty_->input_written() - written_then;
    awaiting_read_.push_back({std::move(then), std::move(since), std::move(keys.answer),
                              keys.least_read, ahead, written_then, ahead,
                              keys.least_read != 0 ? own - std::min(own, keys.least_read) : 0,
                              written_then + own});
    look_interval_ = first_look;
  }
  // A thread that lingers for records would look only once it stops waiting for one.
  ++unwritten_;
  if (queue_.offer(InputRecord{}) != os::Sent::accepted) --unwritten_;
  start_writing();
}

std::optional<os::Instant> InputWriter::next_look() const {
  const std::lock_guard lock(reads_);
  if (awaiting_read_.empty()) return std::nullopt;
  return next_look_;
}

// Each look follows the writes of the records that it answers for, on the same thread. The
// flushes are counted after the queue is found empty, so that none that emptied it is missed, and
// the bytes written after that, so that none that the queue may hold is missed.
//
// A flush throws away only what has reached the program's side: keys still on their way there
// outlive one that a change of the terminal's settings makes, and the program reads them. Where
// the queue still holds every byte from a message's first on, the flushes since came before any of
// them, and threw none away.
//
// What the program has read is counted only at a look that finds keys all unread, before the
// queue is counted again: found there still, they had not been read when it was counted.
//
// Keys gone at a look, after a flush since they were due, went either way, whether the flush is
// seen at the first look or at a later one: a program may read a line and throw its input away
// a moment after, as it sets its terminal up again. What it read tells, where it has read all of
// them since they were due; this is asked at the look that first sees the flush, before the
// program has had long to read anything else. Otherwise, where someone is to hear the program's
// word on them (Answer), they wait for it.
void InputWriter::look_for_reads() {
  hold_look();
  std::vector<std::pair<ThenRead, Reading>> told;
  std::function<void()> after;
  {
    const std::lock_guard lock(reads_);
    // Counted before the queue, so that keys written after the look count among what it holds.
    const std::uint64_t written_before = pty_->input_written();
    const std::uint64_t flushed_before = pty_->input_flushes();
    const auto unread = pty_->unread_input();
    const std::uint64_t flushes = pty_->input_flushes();
    const std::uint64_t written = pty_->input_written();
    if (std::exchange(flushes_seen_, flushes) != flushes) flush_seen_ms_ = os::now_ms();
    const bool all_read = unread && *unread == 0;
    std::optional<Reads> reads_now;
    // What the program had read at a moment when keys that the queue still holds after it had not
    // been read: counted only where some keys were all found unread, and the queue counted again.
    struct Untouched {
      std::optional<Reads> reads;
      std::optional<std::size_t> unread;
      std::uint64_t written = 0;
      std::optional<bool> holds_controlling;  // Looked for once it is asked.
    };
    std::optional<Untouched> untouched;
    const auto count_untouched = [&]() -> const Untouched& {
      if (!untouched) {
        untouched.emplace();
        untouched->reads = reads();
        if (const auto held = pty_->unread_input()) untouched->unread = *held;
        untouched->written = pty_->input_written();
        if (pty_->input_flushes() != flushes) untouched->reads.reset();
      }
      return *untouched;
    };
    std::erase_if(awaiting_read_, [&](AwaitedRead& awaited) {
      // A terminal that gives whole lines does not count a key that it takes for itself, as the
      // kill of the line that begins the example translator's answers, nor what it rubs out: keys
      // that hold one pass for none read where it holds all but those. The program reads its
      // input in order, so where it holds that much, it has read nothing of them, or only such a
      // kill, which a program that reads raw takes and the others do not.
      const bool none_read =
          unread && *unread + awaited.kept_by_terminal >= written - awaited.since.written;
      // Only a flush counted before the queue was: one while it was counted may have emptied it.
      if (flushed_before != awaited.since.flushes && flushes == flushed_before && none_read) {
        awaited.since.flushes = flushes;
      }
      const bool thrown_away = flushes != awaited.since.flushes;
      // The program had taken none of the keys when it had read this much: what it reads from
      // here on is what tells, and the less it has time for meanwhile, the less it can mislead.
      if (!thrown_away && none_read && awaited.judged_by_reads()) {
        const Untouched& counted = count_untouched();
        // The bytes ahead of the keys must be held still too: keys still on their way in, behind
        // a line that the program has not read, are not counted unread yet, and the bytes ahead
        // would pass for theirs.
        if (counted.reads && counted.unread &&
            *counted.unread + awaited.kept_by_terminal >=
                counted.written - awaited.since.written + awaited.ahead) {
          // Once the process has been seen to hold /dev/tty open, it is taken to hold it still.
          const bool same = awaited.since.reads->process == counted.reads->process;
          bool holds = same && awaited.since.reads->holds_controlling;
          if (!holds) {
            if (!untouched->holds_controlling) {
              untouched->holds_controlling = holds_controlling(*counted.reads);
            }
            holds = *untouched->holds_controlling;
          }
          awaited.since.reads = counted.reads;
          awaited.since.reads->holds_controlling = holds;
          awaited.held_then = *counted.unread;
          awaited.written_then = counted.written;
          // What it still holds past what it has to read of the keys lies ahead of them, or
          // after them.
          awaited.ahead = std::min(
              awaited.ahead, awaited.held_then - std::min(awaited.held_then, awaited.least_read));
        }
      }
      // The program reads its input in the order it was written: bytes that it read since the keys
      // were due, which do not reach past those ahead of them, were not theirs, whatever it says.
      // That is asked as the flush is first seen, and its word, where it is to give one, is still
      // waited for, as is its moment.
      std::optional<Reading> none;
      if (thrown_away && all_read && !awaited.asked_until && awaited.judged_by_reads()) {
        if (!reads_now) reads_now = reads();
        if (traces_keys() && !awaited.busy_word_until) trace_judgement(awaited, reads_now, written);
        // Reads through /dev/tty are of every terminal, and anyone's open of it lets them pass
        // for the program's: where only those make up its reads of the terminal, and its word can
        // be had, it is waited for. Of one that has never said that it is busy, none will come:
        // a prompt for a secret typed ahead reads by that name unseen, and its keys would be
        // typed again.
        const bool word_may_come = awaited.answer && perch_ && awaited.answer->says_when_busy();
        if (took_all(awaited, reads_now, written, Calls::counted, Controlling::held) ||
            (took_all(awaited, reads_now, written) && !word_may_come)) {
          told.emplace_back(std::move(awaited.then), Reading::read);
          return true;
        }
        none = took_none(awaited, reads_now);
        const bool covered = !none && (took_all(awaited, reads_now, written, Calls::uncounted) ||
                                       read_them_past_the_terminal(awaited, reads_now));
        // A look as late as that, after the program has gone on to run the command that says it
        // is idle, finds the reads of that command's pipes beside those of its keys. Where its
        // word is what would tell, and it is known to give none, none is waited for: silence
        // taken for a throw would have a message that it read typed twice. What it read cannot
        // tell the keys from part of them and a file the size of the rest, so they are left in
        // doubt. Of one not yet known so, as at its first message, the word is waited for.
        if (covered && awaited.answer && perch_ && awaited.answer->says_nothing()) {
          told.emplace_back(std::move(awaited.then), Reading::in_doubt);
          return true;
        }
        if (covered && awaited.answer && perch_ && !awaited.busy_word_until) {
          awaited.busy_word_until = os::now() + longest_answer;
          awaited.answer->asked_ = true;  // Its turn waits for the verdict meanwhile.
        }
      }
      // What the program read covers the keys, in more reads than the terminal was read in: some
      // of them, of a pipe or a file, may have come after the flush, as the look that saw it may
      // come late on a loaded machine, once the program has gone on to its work. Its busy report,
      // made after the keys, tells that it took them, though a look as late finds it idle again.
      // Only of keys with nothing unread ahead of them: a report after keys typed behind others
      // may answer for those, which the program read before a flush took these, and what it
      // read cannot tell the two apart. Nor is a report the program's word on them that answers
      // the message before, late on a loaded machine, as the turn's holder tells (Answer).
      if (awaited.busy_word_until && !os::Deadline(*awaited.busy_word_until).passed()) {
        const home::PerchActivity activity = home::read_activity_at(*perch_);
        const std::uint64_t keys_ms = awaited.answer->written_at_ms();
        std::optional<std::uint64_t> busy_ms;
        if (!activity.idle) busy_ms = activity.since_ms;
        if (!busy_ms || *busy_ms <= keys_ms) busy_ms = home::last_busy_at(*perch_);
        if (busy_ms && keys_ms != 0 && *busy_ms > keys_ms &&
            awaited.answer->may_be_answered_at(*busy_ms)) {
          if (traces_keys()) {
            os::report("INJECT_KEYS:busy after the keys at_ms={} ahead={}", os::now_ms(),
                       awaited.ahead);
          }
          told.emplace_back(std::move(awaited.then),
                            awaited.ahead == 0 ? Reading::read : Reading::in_doubt);
          return true;
        }
        return false;
      }
      if (thrown_away && awaited.answer && !awaited.asked_until) {
        awaited.asked_until = os::now() + longest_answer;
        awaited.answer->asked_ = true;
        awaited.none_read = none;
      }
      if (awaited.asked_until) {
        const std::optional<bool> said = awaited.answer->said();
        if (!said && !os::Deadline(*awaited.asked_until).passed()) return false;
        Reading reading = said.value_or(false) ? Reading::read : Reading::thrown_away;
        if (traces_keys()) {
          os::report("INJECT_KEYS:answered at_ms={} said={} none_read={}", os::now_ms(),
                     said ? (*said ? "read" : "thrown") : "nothing",
                     awaited.none_read ? static_cast<int>(*awaited.none_read) : -1);
        }
        if (awaited.none_read) {
          reading = *awaited.none_read;
        } else if (reading == Reading::read && awaited.judged_by_reads()) {
          // Its word that it took keys typed behind others that it had not read may be for
          // those: only where what it read covers them too, as the terminal alone could give
          // it, were they read.
          const std::optional<Reads> now = reads();
          if (took_too_few(awaited, now)) {
            reading = Reading::cut;
          } else if (awaited.ahead != 0 && !took_all(awaited, now, written)) {
            reading = Reading::in_doubt;
          }
        }
        told.emplace_back(std::move(awaited.then), reading);
        return true;
      }
      if (!all_read && !thrown_away) {
        if (!unread || !awaited.judged_by_reads() ||
            !read_up_to_later_keys(awaited, *unread, written_before) ||
            !read_past(awaited, reads_of(awaited.since.reads->process), written_before) ||
            pty_->input_flushes() != awaited.since.flushes) {
          return false;
        }
        told.emplace_back(std::move(awaited.then), Reading::read);
        return true;
      }
      told.emplace_back(std::move(awaited.then),
                        thrown_away ? none.value_or(Reading::thrown_away) : Reading::read);
      return true;
    });
    if (!awaiting_read_.empty()) {
      look_interval_ = std::min(look_interval_ * 2, latest_look);
      next_look_ = os::now() + look_interval_;
    }
    const bool any_thrown_away = std::ranges::any_of(told, [](const auto& one) {
      return one.second != Reading::read && one.second != Reading::unread;
    });
    if (any_thrown_away) after = after_throwings_away_;
  }
  for (const auto& [then, reading] : told) then(reading);
  if (after) after();
}

// The reads are taken between two looks at what the terminal holds, which agree: the program read
// none of it meanwhile. Where they never agree, what it read is not counted.
//
// The flushes are counted first and again last, just before the keys are written: a program that
// sets its terminal up as its keys come may throw its input away while the rest is counted, and
// that flush, which came before any of the keys, would pass for one that took them. Where it came,
// the rest is counted again, from where it left the terminal.
InputWriter::Mark InputWriter::input_mark() const {
  constexpr int most_tries = 3;
  Mark mark{pty_->input_flushes(), pty_->input_written(), std::nullopt};
  std::uint64_t held = 0;
  for (int tries = 0; tries < most_tries; ++tries) {
    static const auto hold = os::env("KIV_TEST_MARK_HOLD");
    hold_before_keys(hold);
    const auto before = pty_->unread_input();
    std::optional<Reads> counted = reads(tries == 0 ? Lookup::fresh : Lookup::kept);
    const auto after = pty_->unread_input();
    if (before && after) held = std::max<std::uint64_t>({held, *before, *after});
    const bool still = before && after && *before == *after && counted;
    if (still) counted->holds_controlling = holds_controlling(*counted);
    if (const std::uint64_t flushes = pty_->input_flushes(); flushes != mark.flushes) {
      mark = Mark{flushes, pty_->input_written(), std::nullopt};
      continue;
    }
    if (!before || !after) break;
    if (!still) continue;
    mark.reads = counted;
    mark.ahead = *after;
    break;
  }
  mark.held = held;
  return mark;
}

std::optional<InputWriter::Reads> InputWriter::reads(Lookup lookup) const {
  const std::optional<os::Pid> group = pty_->foreground_group();
  if (!group) return std::nullopt;
  std::optional<os::ReadCounts> counts;
  os::Pid process = 0;
  {
    const std::lock_guard lock(read_counter_mutex_);
    // A walk that stopped at a wrapper that was not waiting for its program then, as one that
    // takes the signal of the program's stop, is made again until it finds the program: kept,
    // the wrapper's reads, which are none of the keys, would judge them thrown away.
    const bool kept = lookup == Lookup::kept && counted_program_ &&
                      counted_program_->group == *group && counted_program_->sure;
    if (kept) {
      process = counted_program_->program;
      counts = read_counter_.again();
    }
    // One whose counts could not be read, as another account's cannot, is not looked for again
    // before the next message.
    if (!counts && !(kept && !counted_program_->readable)) {
      const terminal::PtySession::GroupProgram found =
          terminal::PtySession::program_of_group(*group, leader_children_);
      process = found.program;
      counts = read_counter_.of(process);
      counted_program_ = CountedProgram{*group, process, counts.has_value(), !found.may_wrap};
    }
  }
  if (!counts) return std::nullopt;
  return with_terminal_reads(process, *counts);
}

// The terminal's counts are taken after the process's, at one moment.
std::optional<InputWriter::Reads> InputWriter::with_terminal_reads(
    os::Pid process, const os::ReadCounts& counts) const {
  const terminal::PtySession::ReadCounts terminal = pty_->read_counts();
  if (!terminal.program) return std::nullopt;
  return Reads{.process = process,
               .bytes = counts.bytes,
               .calls = counts.calls,
               .terminal_reads = *terminal.program,
               .controlling_reads = terminal.controlling.value_or(0),
               .controlling_opens = terminal.controlling_opens.value_or(0)};
}

// A process comes to hold /dev/tty open by opening it, which the kernel tells of, or by being
// handed it by a process that holds it, on a socket. Where nobody has opened it since a look found
// none among its descriptors, the look is not made again: it costs more than all else in a count
// of what the program has read, and more the more files the program holds open. The opens are
// those counted with its reads, before the look: one since then shows at the next count.
bool InputWriter::holds_controlling(const Reads& counted) const {
  const os::Pid process = counted.process;
  const std::optional<std::uint64_t> opens =
      terminal::PtySession::watches_controlling_terminal()
          ? std::optional<std::uint64_t>(counted.controlling_opens)
          : std::nullopt;
  {
    const std::lock_guard lock(holds_none_mutex_);
    if (opens && holds_none_ && holds_none_->process == process && holds_none_->opens == *opens) {
      return false;
    }
  }
  const bool holds = os::holds_open(process, "/dev/tty");
  const std::lock_guard lock(holds_none_mutex_);
  if (holds || !opens) {
    holds_none_.reset();
  } else {
    holds_none_ = HoldsNone{process, *opens};
  }
  return holds;
}

// Whether reads through /dev/tty since `before` may be the process's own: it held it open then, or
// somebody has opened it since. A prompt for a secret opens it as it asks, once the program has
// said that it is idle, and closes it as soon as it has read the line: a process seen at neither
// moment holding it may well have read its keys by that name. `before` is counted again at each
// look that finds the keys all unread, so an open by another process passes for this one's only
// where it came in the last few milliseconds before they were gone.
bool InputWriter::may_read_controlling(const Reads& before, const Reads& now) {
  return before.holds_controlling || now.controlling_opens != before.controlling_opens;
}

// The same process, before the keys and now: one that the terminal reads for after a job has
// begun or ended, or that cannot be read, tells nothing. Nor does one that has read more than the
// terminal could give it: it read something else too, as a program does that starts, reading
// its files, before it sets its terminal up, and what it read of the terminal is not known. Nor
// does what it read in more reads than the terminal was read in: a file or a socket of about the
// keys' size, or of the size of those that it did not read. The kernel tells of a few reads of the
// terminal in a row as of one, so a program that reads its keys one at a time makes more reads
// than the terminal tells of: where each of its reads took one byte, they were the keys', which a
// terminal hands a program that asks for one at a time as it asks; a file or a pipe is read in
// more at once.
//
// A process that held /dev/tty open while its keys waited, or opened it since, may have read them
// by that name, which the kernel tells of apart from the terminal's own: those reads count too.
// They are of every terminal, so they are credited only to a process that may have held it open
// (may_read_controlling): one that reads a file instead passes for having read its keys only
// where /dev/tty was open and another process reads its own terminal so in the same few
// milliseconds.
bool InputWriter::took_all(const AwaitedRead& awaited, const std::optional<Reads>& now,
                           std::uint64_t written, Calls calls, Controlling controlling) {
  const Reads& before = *awaited.since.reads;
  if (!now || now->process != before.process || now->bytes < before.bytes) return false;
  if (now->terminal_reads < before.terminal_reads ||
      now->controlling_reads < before.controlling_reads) {
    return false;
  }
  const bool controlling_counts = controlling == Controlling::held
                                      ? before.holds_controlling
                                      : may_read_controlling(before, *now);
  const std::uint64_t terminal_reads =
      now->terminal_reads - before.terminal_reads +
      (controlling_counts ? now->controlling_reads - before.controlling_reads : 0);
  const std::uint64_t read = now->bytes - before.bytes;
  if (now->calls < before.calls || terminal_reads == 0) return false;
  const std::uint64_t calls_made = now->calls - before.calls;
  if (calls == Calls::counted && calls_made > terminal_reads && calls_made != read) return false;
  return read >= awaited.ahead + awaited.least_read &&
         read <= awaited.held_then + written - awaited.written_then;
}

// What the process that the terminal reads for has read since its reads were counted for the keys,
// where it is still the same process and that can be told.
std::optional<std::uint64_t> InputWriter::read_since(const AwaitedRead& awaited,
                                                     const std::optional<Reads>& now) {
  const Reads& before = *awaited.since.reads;
  if (!now || now->process != before.process || now->bytes < before.bytes ||
      now->terminal_reads < before.terminal_reads ||
      now->controlling_reads < before.controlling_reads) {
    return std::nullopt;
  }
  return now->bytes - before.bytes;
}

// Keys gone after a flush, of which the program read none, whatever it says: nobody read the
// terminal since, by its name or by /dev/tty, which gives thrown_away; or the program read only as
// much as lay ahead of them, seen reading the terminal meanwhile, which gives thrown_away_behind.
// One that read nothing while the terminal was read may have had them read by a thread or a job
// of its own, and tells nothing.
std::optional<InputWriter::Reading> InputWriter::took_none(const AwaitedRead& awaited,
                                                           const std::optional<Reads>& now) {
  const std::optional<std::uint64_t> read = read_since(awaited, now);
  if (!read) return std::nullopt;
  const Reads& before = *awaited.since.reads;
  const std::uint64_t terminal_reads = now->terminal_reads - before.terminal_reads;
  const std::uint64_t controlling_reads = now->controlling_reads - before.controlling_reads;
  if (terminal_reads == 0 && controlling_reads == 0) return Reading::thrown_away;
  const std::uint64_t own_reads =
      terminal_reads + (may_read_controlling(before, *now) ? controlling_reads : 0);
  if (own_reads == 0 || *read == 0 || *read > awaited.ahead) return std::nullopt;
  return Reading::thrown_away_behind;
}

// Keys with nothing unread ahead of them, of which the program has read at least as many bytes as
// it takes to have read them all, seen reading its terminal meanwhile, though it read more than
// the terminal could give it: a program that reads the output of the command that says it is
// busy reads that too. Only its busy report after the keys then tells that it took them.
bool InputWriter::read_them_past_the_terminal(const AwaitedRead& awaited,
                                              const std::optional<Reads>& now) {
  const std::optional<std::uint64_t> read = read_since(awaited, now);
  if (!read || awaited.ahead != 0) return false;
  const Reads& before = *awaited.since.reads;
  const std::uint64_t own_reads =
      now->terminal_reads - before.terminal_reads +
      (may_read_controlling(before, *now) ? now->controlling_reads - before.controlling_reads : 0);
  return own_reads != 0 && *read >= awaited.least_read;
}

// A program that says it took keys which a flush came after, and has read fewer bytes than they
// hold since they were due, read what outlived the flush: the tail of a line whose head the flush
// took, as a program in canonical mode does, which reads no half line. That holds only of the
// process that the terminal reads for, seen reading something while the terminal was read: where
// the keys may have been read by another (a job, or a thread of its own while it read nothing, or
// by /dev/tty unseen), its word stands. Its other reads, as of a pipe from a command that it runs
// to say that it is busy, only add to what it read.
bool InputWriter::took_too_few(const AwaitedRead& awaited, const std::optional<Reads>& now) {
  const Reads& before = *awaited.since.reads;
  if (!now || now->process != before.process || now->bytes < before.bytes ||
      now->terminal_reads < before.terminal_reads ||
      now->controlling_reads < before.controlling_reads) {
    return false;
  }
  const std::uint64_t terminal_reads =
      now->terminal_reads - before.terminal_reads +
      (may_read_controlling(before, *now) ? now->controlling_reads - before.controlling_reads : 0);
  const std::uint64_t read = now->bytes - before.bytes;
  return terminal_reads != 0 && read != 0 && read < awaited.ahead + awaited.least_read;
}

// Keys that the program has read, which nothing has thrown away since they were due, were read,
// though what was written after them, as a person's keys, still waits in the terminal. The queue
// then holds no more than what was written after them. That alone does not tell: keys written
// last may still be on their way in, which the kernel hands the program's side only at a look
// that finds nothing there to read, and the queue does not count them yet. So the program must
// also have read, since the keys were due, at least as many bytes as lay ahead of them and they
// hold, in reads of its terminal (read_past). A flush found after those counts may have taken
// them instead, and tells nothing.
//
// The program's side holds only so much, and what comes beyond that waits on its way in too: all
// that it may have had to hold fits.
bool InputWriter::read_up_to_later_keys(const AwaitedRead& awaited, std::size_t unread,
                                        std::uint64_t written) {
  if (written < awaited.written_after || unread > written - awaited.written_after) return false;
  const std::uint64_t most_held = awaited.since.held + written - awaited.since.written;
  return most_held < terminal::PtySession::program_side_bytes;
}

// A shell that has read a line hands its terminal to the job that the line starts, and what it
// read is its own count still.
std::optional<InputWriter::Reads> InputWriter::reads_of(os::Pid process) const {
  os::ReadCounter counter;
  const std::optional<os::ReadCounts> counts = counter.of(process);
  if (!counts) return std::nullopt;
  return with_terminal_reads(process, *counts);
}

// The same process, which read its terminal since, and read as much as lay ahead of the keys and
// they hold, and no more than the terminal could give it. Unlike took_all, it may have read them
// a byte at a time, as a line editor does, in more reads than the kernel tells of: what it read
// is not taken for keys that a flush came after.
bool InputWriter::read_past(const AwaitedRead& awaited, const std::optional<Reads>& now,
                            std::uint64_t written) {
  const std::optional<std::uint64_t> read = read_since(awaited, now);
  if (!read) return false;
  const Reads& before = *awaited.since.reads;
  const std::uint64_t own_reads =
      now->terminal_reads - before.terminal_reads +
      (may_read_controlling(before, *now) ? now->controlling_reads - before.controlling_reads : 0);
  return own_reads != 0 && *read >= awaited.ahead + awaited.least_read &&
         *read <= awaited.held_then + written - awaited.written_then;
}

bool InputWriter::await_read(std::uint64_t flushes, os::Instant from, os::Duration patience) const {
  return await_unread(
      [&](std::size_t unread) { return unread == 0 || pty_->input_flushes() != flushes; }, from,
      patience);
}

bool InputWriter::holds_all_since(const Mark& since, std::uint64_t flushes) const {
  const auto unread = pty_->unread_input();
  return unread && *unread >= pty_->input_written() - since.written &&
         pty_->input_flushes() == flushes;
}

// The unread bytes first: what the program reads after that look shows in its reads. A terminal
// that gives whole lines counts none of a line begun, which keys written after a flush begin.
bool InputWriter::may_keep_since(const Mark& since) const {
  const auto unread = pty_->unread_input();
  if (!unread || *unread > 0 || pty_->gives_whole_lines()) return true;
  const std::optional<Reads> now = reads();
  return !since.reads || !now || now->process != since.reads->process ||
         now->bytes != since.reads->bytes || now->terminal_reads != since.reads->terminal_reads;
}

// A flush while nothing typed before waits to be judged threw away nothing that is to be typed
// again first, as a program makes that sets its terminal up as it starts: the keys wait for room
// after it as they did before it. So where nothing waits to be judged, before the look or after
// it, room found at the look is room, and the flushes are not counted again.
InputWriter::Room InputWriter::await_room(std::size_t size, os::Duration patience) const {
  constexpr int most_flushes = 3;
  const os::Instant from = os::now();
  for (int flushes_seen = 0; flushes_seen < most_flushes; ++flushes_seen) {
    const std::uint64_t flushes = pty_->input_flushes();
    bool none_awaited = false;
    {
      const std::lock_guard lock(reads_);
      if (std::ranges::any_of(awaiting_read_, [&](const AwaitedRead& awaited) {
            return awaited.since.flushes != flushes;
          })) {
        return Room::thrown_away_first;
      }
      none_awaited = awaiting_read_.empty();
    }
    static const auto hold = os::env("KIV_TEST_ROOM_HOLD");
    hold_before_keys(hold);
    bool flushed = false;
    const bool room = await_unread(
        [&](std::size_t unread) {
          const bool fits =
              unread == 0 || unread + size <= terminal::PtySession::program_side_bytes;
          if (fits && none_awaited) {
            const std::lock_guard lock(reads_);
            if (awaiting_read_.empty()) return true;
          }
          flushed = pty_->input_flushes() != flushes;
          return flushed || fits;
        },
        from, patience);
    if (!flushed) return room ? Room::made : Room::none;
    const std::lock_guard lock(reads_);
    if (!none_awaited || !awaiting_read_.empty()) return Room::thrown_away_first;
  }
  return Room::none;
}

// Looks at the bytes that the program has not read until `enough` takes them, or none of them has
// been read for `patience` since `from`. A terminal that cannot be looked at waits for nothing.
bool InputWriter::await_unread(const std::function<bool(std::size_t)>& enough, os::Instant from,
                               os::Duration patience) const {
  std::optional<std::size_t> last;
  for (os::Duration wait = first_look;; wait = std::min(wait * 2, latest_look)) {
    const auto unread = pty_->unread_input();
    if (!unread || enough(*unread)) return true;
    if (last && *unread < *last) from = std::max(from, os::now());  // It reads, if slowly.
    last = *unread;
    const os::Deadline until(from + patience);
    if (until.passed()) return false;
    os::sleep_for(std::min(wait, until.remaining()));
  }
}

bool InputWriter::flushes_at(std::string_view keys) const {
  const std::string flushing = pty_->flushing_keys();
  return !flushing.empty() && keys.find_first_of(flushing) != std::string_view::npos;
}

// Records are written in turn, and each one awaited has its look within 20 ms of being read.
bool InputWriter::await_judged(os::Deadline until) const {
  for (os::Duration wait = first_look;; wait = std::min(wait * 2, latest_look)) {
    if (unwritten_ == 0) {
      const std::lock_guard lock(reads_);
      const auto unread = pty_->unread_input();
      if (awaiting_read_.empty() && (!unread || *unread == 0)) return true;
    }
    if (until.passed()) return false;
    os::sleep_for(std::min(wait, until.remaining()));
  }
}

// The session has ended, and what its program had not read is gone with it. What it read since
// the last look counts as read, or it would be typed again into the next session.
void InputWriter::end_reads() {
  look_for_reads();
  std::vector<AwaitedRead> unread;
  {
    const std::lock_guard lock(reads_);
    unread = std::exchange(awaiting_read_, {});
  }
  for (const AwaitedRead& awaited : unread) awaited.then(Reading::unread);
}

void InputWriter::write(InputRecord& record) {
  bool written = !record.row_step || record.row_step->before_write(record.bytes);
  if (written) {
    delivery_.write_through(record, [&](std::string_view bytes) {
      written = bytes.empty() || pty_->write_input(bytes).has_value();
      if (traces_keys() && !bytes.empty()) {
        trace_keys(fmt::format("pid {}: {} ({})", pty_->pid(), written ? "written" : "refused",
                               terminal_seen()),
                   bytes);
      }
      return written;
    });
  } else if (record.delivery) {
    record.delivery->abandon();
  }
  if (record.row_step) record.row_step->after_write(written);
  --unwritten_;
}

// A record queued after the look is seen by the sender, which starts another thread.
// A look that is still due keeps the thread, even on a closed queue, whose next receive ends it.
bool InputWriter::may_stop_writing(Awaiting awaiting) {
  const std::lock_guard lock(writing_);
  if (queue_.size() != 0) return false;
  if (awaiting == Awaiting::reads && next_look()) return false;
  has_writer_ = false;
  return true;
}

// Without a thread of its own, the record is written by the one that sent it.
void InputWriter::start_writing() {
  {
    const std::lock_guard lock(writing_);
    if (std::exchange(has_writer_, true)) return;
  }
  os::Thread::Body job = [writer = shared_from_this()] { writer->run(); };
  const Result<> started = writer_threads().start(job);
  if (started) return;
  os::report("INPUT_WRITER_START_FAIL: {} — the sender writes what is queued", started.error());
  run(Awaiting::no_reads);
}

// A key with nothing ahead of it does not wait for the thread to wake.
os::Sent InputWriter::submit(InputRecord record, os::Deadline room) {
  const bool is_key =
      !record.delivery && !record.row_step && record.bytes.size() <= max_keystroke_size;
  if (is_key && unwritten_ == 0 && !queue_.closed() && pty_->try_write_input(record.bytes)) {
    if (traces_keys())
      trace_keys(fmt::format("pid {}: written at once ({})", pty_->pid(), terminal_seen()),
                 record.bytes);
    return os::Sent::accepted;
  }
  ++unwritten_;
  const os::Sent sent = queue_.send(std::move(record), room);
  if (sent != os::Sent::accepted) {
    --unwritten_;
  } else {
    start_writing();
  }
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
