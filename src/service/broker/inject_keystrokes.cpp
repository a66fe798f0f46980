#include "service/broker/inject_keystrokes.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include "base/os/output.h"
#include "service/broker/translation_protocol.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

// How long the rest of a message waits at most for the terminal to take a key ahead of its text
// that throws away what the program has not read.
constexpr auto flush_wait = 1s;
// How long the rest of a message waits at most for the program to say that it is idle again once
// the terminal has made a signal of a key ahead of its text.
constexpr auto interrupt_patience = 2s;
// How often the terminal is looked at for a flush that the program is to make once it has said
// that it is idle, and how long it must have made none after that to be taken as done.
constexpr auto flush_look = 5ms;
// How long an interrupt ahead of a message waits, at most, for a program that has said that it is
// idle to sleep in its read; and for one that did not answer the interrupt ahead of the message
// the last time, and may still be making that answer.
constexpr auto prompt_wait = 1s;
constexpr auto late_prompt_wait = 10s;
// How long, in all, a program that is still at work once its patience is out, and not back asleep
// in its read, is given to say that it is idle again after an interrupt; and how often it is
// looked at meanwhile.
constexpr auto patience_at_work = 10s;
constexpr auto answer_look = 20ms;
constexpr auto flush_spell = 50ms;

// Ctrl+u and ctrl+c, which leave a line editor's line empty.
bool clears_line(std::string_view key) { return key == "\x15" || key == "\x03"; }

}  // namespace

InjectWorker::Keystrokes::Keystrokes(const InjectTarget& target, const SessionLetter& letter,
                                     bool flushes_after_answer, bool answers_late, EchoCheck* echo)
    : target_(target),
      row_(letter.row.value_or(0)),
      waits_for_idle_(letter.idle_only && target.perch),
      typing_(target.begin_typing(letter)),
      flushes_after_answer_(flushes_after_answer),
      answers_late_(answers_late),
      echo_(echo) {}

void InjectWorker::Keystrokes::press(std::string_view key) {
  const auto bytes = key_to_bytes(key);
  if (!bytes) return;
  if (!text_begun_ && clears_line(*bytes)) InjectTarget::note_clears_line(typing_);
  if (!text_begun_ && *bytes == "\x03") ends_line_ = true;
  offer(*bytes, Piece::key);
}

void InjectWorker::Keystrokes::write(std::string_view text) {
  text_begun_ = text_begun_ || !text.empty();
  if (echo_) echo_->text(text);
  const std::size_t chunk = target_.tuning.text_chunk;
  for (; text.size() > chunk; text.remove_prefix(chunk)) {
    offer(text.substr(0, chunk), Piece::text);
  }
  offer(text, Piece::final_text);
}

void InjectWorker::Keystrokes::complete() {
  if (!held_ && typing_) held_ = InputRecord{"", nullptr, Piece::key};
  send(true, true);
}

void InjectWorker::Keystrokes::offer(std::string_view bytes, Piece piece) {
  if (joins(bytes, piece)) {
    if (piece != Piece::key) {
      held_->piece = piece;
      held_->text_from = held_->bytes.size();
      held_->text_size = bytes.size();
    }
    held_->bytes += bytes;
    return;
  }
  send(false);
  if (!refused_) held_ = InputRecord{std::string(bytes), delivery_, piece};
}

// A record holds one piece of text at most, with keys on either side of it. Once a message has
// taken a write, its keys and its text go apart: a flush that took the text before a key, as the
// key was on its way in, would leave that key with text of the message's middle, which the
// program would take for a line of its own.
bool InjectWorker::Keystrokes::joins(std::string_view bytes, Piece piece) const {
  if (!held_ || held_->bytes.size() + bytes.size() > target_.tuning.text_chunk) return false;
  if (sent_) return piece == Piece::key && held_->piece == Piece::key;
  return piece == Piece::key || held_->piece == Piece::key;
}

void InjectWorker::Keystrokes::send(bool may_complete, bool settles) {
  if (!held_ || refused_) return;
  if (!sent_) send_signal_lead(settles);
  if (!held_ || refused_) return;
  held_->row_step = InjectTarget::step(typing_, may_complete, settles);
  sent_ = true;
  refused_ = !target_.input->enqueue_record(std::move(*held_));
  held_.reset();
  if (refused_) delivery_->abandon();
}

// A key ahead of the text that the terminal makes a signal of (a ctrl+c, while the program's
// signals are on) reaches the program as that signal as it is written, and, unless the terminal
// is set not to, throws away all that the program has not read, keys written with it among it.
// The keys up to the last such key go first, alone. The rest waits until the terminal has taken
// them, so that the message's keys are counted after the flush that its own key makes, which
// would pass for the program throwing it away; and until the program has acted on the signal,
// which it says by reporting idle again. A line editor that does not run between the signal and
// the keys behind it reads the first of them before it acts on the signal, and throws that key
// away with the line that the signal ends: the rest would be read as a line of its own. A
// program that ignores the signal is not waited for; one that says nothing for a while is typed
// nothing more of the message, which waits again.
//
// A program may throw its input away just after it has said so, as one does that sets its
// terminal up at each prompt (Python's `getpass`): the rest of the message, typed at its report,
// is thrown away, and typed again behind the same key, which has the program start its prompt
// anew, and throw it away again. So once a program has thrown a message away after answering its
// interrupt, the rest waits the next time for the flush after the report, for a second at most,
// and until the program has thrown nothing away for a moment.
//
// The time that all this waits for the program is not the translation's, whose commit is not
// due until that much later.
void InjectWorker::Keystrokes::send_signal_lead(bool settles) {
  const os::Instant began = os::now();
  type_signal_lead(settles);
  waited_on_program_ += os::now() - began;
}

void InjectWorker::Keystrokes::type_signal_lead(bool settles) {
  const std::size_t keys = held_->piece == Piece::key ? held_->bytes.size() : held_->text_from;
  const std::string_view ahead = std::string_view(held_->bytes).substr(0, keys);
  const std::size_t last = ahead.find_last_of(target_.input->signal_keys());
  if (last == std::string_view::npos) return;
  std::string lead_keys(ahead.substr(0, last + 1));
  std::optional<IdleReports> reports;
  std::optional<os::Duration> unseen;
  std::string call_at_interrupt;  // The read that the interrupt found the program asleep in.
  std::optional<std::uint64_t> reads_at_look;
  if (target_.perch &&
      lead_keys.find_first_of(target_.input->heeded_signal_keys()) != std::string::npos) {
    if (target_.is_idle()) unseen = await_prompt_made();
    // A message that waits for the program to be idle, taken as it was, finds it at work on the
    // last one, as a program is that reads that one late on a loaded machine: the interrupt
    // would end that work. It goes back, to be typed at the next idle report.
    if (waits_for_idle_ && !target_.is_idle()) {
      went_busy_ = true;
      refused_ = true;
      held_.reset();
      delivery_->abandon();
      return;
    }
    // Before the keys: the program may answer at once.
    reports.emplace(*target_.perch, IdleReports::Made::after_now);
    reads_at_look = target_.input->program_reads();
    call_at_interrupt = target_.input->awaited_call().value_or("");
  }
  held_->bytes.erase(0, last + 1);
  if (held_->piece != Piece::key) held_->text_from -= last + 1;
  sent_ = true;
  const os::Instant lead_at = os::now();
  const bool written = write_lead(lead_keys);
  if (refused_) return;
  // A program that read meanwhile left the read that was seen for one of its own.
  if (!reads_at_look || target_.input->program_reads() != reads_at_look) {
    call_at_interrupt.clear();
  }
  // Keys that were not written signalled nothing, and the rest of the message is not written
  // either.
  if (unseen && written) {
    os::report(
        "INJECT_PROMPT_UNSEEN:{}: the program said that it was idle, but was not seen asleep in "
        "its read within {} ms — the interrupt ahead of message {} is typed all the same",
        target_.endpoint, os::to_ms(*unseen), row_);
  }
  if (reports && written) {
    // A line editor that the interrupt found waking for a key, not yet in its read, takes it
    // without acting on it, and goes back to sleep in its read: it acts on it only at its next
    // key, which it throws away with its line (bash), or reads a line and runs the interrupt in
    // its place (Python). The interrupt typed again wakes it there, before anything else comes
    // to it, the keys that the person types meanwhile among them.
    bool answered = await_answer(*reports);
    if (!answered && asleep_) {
      os::report(
          "INJECT_INTERRUPT_AGAIN:{}: the program did not say that it was idle again within {} "
          "ms of the interrupt ahead of message {}, and is back asleep in its read — the "
          "interrupt is typed again, ahead of anything else",
          target_.endpoint, os::to_ms(os::now() - lead_at), row_);
      // The program may be making its answer to the first still, slowed by the machine: that
      // answer lands after the second, which it has yet to act on, and a key typed at it would
      // go in first and be thrown away with the line that the second ends.
      reports->answering();
      if (woken_into_another_read(call_at_interrupt) && !wake_with_a_key()) return;
      if (write_lead(lead_keys)) answered = await_answer(*reports);
    }
    if (refused_) return;
    if (!answered) {
      unanswered_after_ = os::now() - lead_at;
      interrupt_unanswered_ = true;
      refused_ = true;
      held_.reset();
      delivery_->abandon();
      return;
    }
    interrupt_answered_ = true;
    if (flushes_after_answer_) await_flush_after_answer();
  }
  if (!held_->bytes.empty()) return;
  if (!settles) return held_.reset();
  held_->delivery = nullptr;  // Only settles the message.
}

// A program that the interrupt woke with nothing to read may take that wake for a key, and go to
// read it in another call, where a signal does nothing but mark that it came, as Python's REPL
// does when its select wakes with the signal and readline then reads: it acts on no interrupt
// until a key comes, and would take each one typed again there as it took the first. It is
// seen asleep, with nothing unread, in another call than the one the interrupt found it in.
bool InjectWorker::Keystrokes::woken_into_another_read(const std::string& call_at_interrupt) const {
  if (call_at_interrupt.empty() || !target_.input->nothing_unread()) return false;
  const std::string call = target_.input->awaited_call().value_or("");
  return !call.empty() && call != call_at_interrupt;
}

// Ends that read with a key that a line editor at a fresh prompt takes harmlessly, ctrl+u, which
// kills nothing at an empty line, before the interrupt is typed again: the program goes back to
// where it acts on it, and the interrupt throws the key away with its line. False where the key
// was refused, and the message with it.
bool InjectWorker::Keystrokes::wake_with_a_key() {
  os::report(
      "INJECT_INTERRUPT_WOKE_ANOTHER_READ:{}: the interrupt ahead of message {} woke the program "
      "into another read, where it does not act on one — ctrl+u is typed to end that read, and "
      "the interrupt again",
      target_.endpoint, row_);
  std::ignore = write_lead(std::string(1, '\x15'));
  return !refused_;
}

// Writes the keys ahead of the text, and waits a while for the terminal to take them: false where
// it did not, or refused them.
bool InjectWorker::Keystrokes::write_lead(const std::string& keys) {
  const std::uint64_t written_before = target_.input->input_written();
  InputRecord lead{keys, delivery_, Piece::key, InjectTarget::step(typing_, false, false, true)};
  refused_ = !target_.input->enqueue_record(std::move(lead));
  if (refused_) {
    held_.reset();
    delivery_->abandon();
    return false;
  }
  std::ignore = target_.input->await_judged(flush_wait);
  return target_.input->input_written() != written_before;
}

// A program that has said that it is idle may still be making its prompt, as one does that
// reports from the code that makes it (Python's sys.ps1, or a report that it runs and waits
// for): an interrupt then ends that code, and the program may drop it with the prompt (Python
// does), never to say that it is idle again, so that the message waits for nothing. The key
// waits until the program sleeps in its read, for a second at most; where that cannot be told,
// not at all. A program that did not answer the last interrupt ahead of this message may be
// making that answer still, slowed by the machine: the key waits longer for it, or it would end
// that answer too, and the next, each time the message is typed again. A program that says
// meanwhile that it is busy is waited for no more, where the message waits for it to be idle.
// How long it was waited for, where it was not seen asleep in that while.
std::optional<os::Duration> InjectWorker::Keystrokes::await_prompt_made() const {
  const os::Duration most = answers_late_ ? late_prompt_wait : prompt_wait;
  const os::Deadline until = most;
  for (std::optional<bool> waits = target_.input->program_awaits_input(); waits && !*waits;
       waits = target_.input->program_awaits_input()) {
    if (waits_for_idle_ && !target_.is_idle()) return std::nullopt;
    if (until.passed()) return most;
    os::sleep_for(flush_look);
  }
  return std::nullopt;
}

// The program has its patience to say that it is idle again after the interrupt. One that is
// still at work then, not back asleep in its read, may be making that answer slowly, as one does
// that runs its report and waits for it on a loaded machine: the interrupt typed again would end
// it. It is given longer, until it sleeps in its read, seen there twice in a row (not in a
// glimpse between its report and its prompt), or where that cannot be told, not at all.
bool InjectWorker::Keystrokes::await_answer(IdleReports& reports) {
  asleep_ = false;
  if (reports.await(interrupt_patience)) return true;
  const os::Deadline until = patience_at_work - interrupt_patience;
  unanswered_how_ = "where it could not be seen";
  for (std::uint32_t asleep = 0; asleep < 2;) {
    const std::optional<bool> waits = target_.input->program_awaits_input();
    if (!waits) break;
    asleep = *waits ? asleep + 1 : 0;
    unanswered_how_ = *waits ? "back asleep in its read" : "still at work";
    if (reports.await(std::min(until, os::Deadline(answer_look)))) return true;
    asleep_ = asleep == 2;
    if (until.passed()) break;
  }
  return reports.await(os::Deadline(0ms));
}

void InjectWorker::Keystrokes::await_flush_after_answer() const {
  const os::Deadline until = flush_wait;
  std::uint64_t flushes = target_.input->input_flushes();
  while (target_.input->input_flushes() == flushes && !until.passed()) os::sleep_for(flush_look);
  for (flushes = target_.input->input_flushes(); !until.passed();) {
    os::sleep_for(flush_spell);
    if (const std::uint64_t now = target_.input->input_flushes(); now != flushes) {
      flushes = now;
      continue;
    }
    return;
  }
}

}  // namespace kiv::broker
