#include "service/broker/inject_worker.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include "base/os/file.h"
#include "base/os/folder_watch.h"
#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/process_identity.h"
#include "core/home/markers.h"
#include "service/broker/echo_check.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

constexpr auto look_interval = 40ms;
// How long the terminal's output must have been still for the program to be taken as waiting.
constexpr auto quiet_spell = 30ms;
// How long a key waits for the program to say what follows it.
constexpr auto hold_back = 20ms;
// How long the rest of a message waits at most for the terminal to take a key ahead of its text
// that throws away what the program has not read.
constexpr auto flush_wait = 1s;
// How long the rest of a message waits at most for the program to say that it is idle again once
// the terminal has made a signal of a key ahead of its text, and how many times a message is
// given that wait before it is given up.
constexpr auto interrupt_patience = 2s;
constexpr std::uint32_t most_interrupts_unanswered = 3;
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
// How often the idle marker is looked at where its folder cannot be watched.
constexpr auto blind_look = 5ms;
// How long an idle marker found empty is given to say when its report was made.
constexpr auto unsaid_wait = 50ms;
// How long a message waits at most, once the program has read a line that a person handed it, for
// the program to say that it is idle again.
constexpr auto hand_patience = 2s;

// Since when the program's output has been still: since its last chunk, since the person's last
// key, whose echo may not have come yet and who may type on within the spell, and since the
// program said that it is idle, for one that draws its screen once it has said so.
os::Instant still_since(const InjectTarget& target) {
  const os::Instant since =
      std::max(target.log->last_output_at(), target.floor.last_key_at().value_or(os::Instant{}));
  if (!target.idle_marker) return since;
  const Result<os::FileInfo> idle = os::file_info(*target.idle_marker);
  if (!idle) return since;
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto ago = wall - std::chrono::nanoseconds(idle->modified_ns);
  return ago <= decltype(ago)::zero() ? os::now() : std::max(since, os::now() - ago);
}

// Ctrl+u and ctrl+c, which leave a line editor's line empty.
bool clears_line(std::string_view key) { return key == "\x15" || key == "\x03"; }

// The program's idle reports from when it is made on: each writes the idle marker, whether it was
// there or not. Where the perch's folder cannot be watched, the marker's time is looked at every
// few milliseconds instead. Those that answer a key (`answering`) are the reports made once it
// was typed: one that was on its way already lands after the key all the same, as a loaded shell's
// report of the prompt before does, and says nothing of what the program made of the key.
class IdleReports {
 public:
  enum class Made { any, after_now };

  explicit IdleReports(const home::Perch& perch, Made made = Made::any)
      : perch_(perch), marker_(perch.idle_file()), name_(marker_.filename()) {
    if (Result<os::FolderWatch> opened = os::FolderWatch::open();
        opened && opened->add(perch.dir())) {
      watch_ = *std::move(opened);
    }
    if (made == Made::after_now) answering();
    written_ = written();
  }

  // From now on only reports made from now on count, for a key about to be typed again.
  void answering() {
    made_from_ = os::since_boot();
    if (watch_ && !watch_->take()) watch_.reset();
    written_ = written();
    seen_ = false;
  }

  // Until the program has made a report since, and is idle by it, which gives true; or `until`.
  bool await(os::Deadline until) {
    while (!reported()) {
      if (until.passed()) return false;
      if (!watch_) {
        os::sleep_for(std::min<os::Duration>(blind_look, until.remaining()));
        continue;
      }
      pollfd watched{.fd = watch_->fd().get(), .events = POLLIN, .revents = 0};
      std::ignore = os::poll(std::span(&watched, 1), until);
    }
    return true;
  }

 private:
  std::optional<std::uint64_t> written() const {
    const Result<os::FileInfo> info = os::file_info(marker_);
    return info ? std::optional(info->modified_ns) : std::nullopt;
  }

  // A watch that lost changes is given up for the marker's time, which tells of them too.
  bool reported() {
    if (watch_) {
      if (const auto changes = watch_->take()) {
        if (std::ranges::any_of(*changes, [&](const os::FolderWatch::Change& change) {
              return change.name == name_;
            })) {
          seen_ = seen_ || answers();
        }
        return seen_ && os::exists(marker_);
      }
      watch_.reset();
    }
    const std::optional<std::uint64_t> now = written();
    if (now && now != written_ && !seen_) {
      seen_ = answers();
      written_ = now;
    }
    return now && seen_;
  }

  // Whether the marker that is there was made by a report that counts: one whose process was made
  // in the tick of `made_from_` or later, and began its own code no earlier than `made_from_`
  // where it says when. One found empty is being written, and is given a moment to say when its
  // report was made; one that says nothing still, made otherwise, or something other than that,
  // counts, as every report did before they said so.
  bool answers() const {
    if (!made_from_) return os::exists(marker_);
    home::IdleReportMade made = home::idle_report_made_at(perch_);
    for (const os::Deadline until = unsaid_wait; made.being_written && !until.passed();) {
      os::sleep_for(blind_look);
      made = home::idle_report_made_at(perch_);
    }
    if (!made.there) return false;
    if (!made.made) return true;
    if (made.made->ticks < made_from_->ticks) return false;
    return !made.made->began_ns || *made.made->began_ns >= made_from_->ns;
  }

  const home::Perch perch_;
  const Path marker_;
  const std::string name_;
  std::optional<os::FolderWatch> watch_;
  std::optional<std::uint64_t> written_;  // The marker's time as the watch began.
  bool seen_ = false;
  std::optional<os::SinceBoot> made_from_;
};

}  // namespace

// What one attempt types. Once a record is refused it types no more: the rest would make a message
// with a hole in it. The latest record is held back for a moment, until the program says what
// follows it: each record tells the spool, as it is written, whether it may be the message's last.
// Keys that follow one another at once are written together where they fit in one chunk, so that
// a program that throws its unread input away loses all of them or none: an enter that outlived
// the text before it would submit whatever else was on the program's line. A message too long for
// one chunk is written a piece at a time, each once the program has read the last, and no more of
// it once the program has thrown input away meanwhile (InjectTarget::Typing).
class InjectWorker::Keystrokes {
 public:
  // `flushes_after_answer`: the program threw the message away the last time, once it had answered
  // the interrupt ahead of it; `answers_late`: the program did not answer that interrupt the last
  // time (send_signal_lead); `echo`, where the echo is checked, is told the text before its keys
  // go.
  Keystrokes(const InjectTarget& target, const SessionLetter& letter, bool flushes_after_answer,
             bool answers_late, EchoCheck* echo)
      : target_(target),
        row_(letter.row.value_or(0)),
        waits_for_idle_(letter.idle_only && target.perch),
        typing_(target.begin_typing(letter)),
        flushes_after_answer_(flushes_after_answer),
        answers_late_(answers_late),
        echo_(echo) {}

  void press(std::string_view key) {
    const auto bytes = key_to_bytes(key);
    if (!bytes) return;
    if (!text_begun_ && clears_line(*bytes)) InjectTarget::note_clears_line(typing_);
    if (!text_begun_ && *bytes == "\x03") ends_line_ = true;
    offer(*bytes, Piece::key);
  }

  void write(std::string_view text) {
    text_begun_ = text_begun_ || !text.empty();
    if (echo_) echo_->text(text);
    const std::size_t chunk = target_.tuning.text_chunk;
    for (; text.size() > chunk; text.remove_prefix(chunk)) {
      offer(text.substr(0, chunk), Piece::text);
    }
    offer(text, Piece::final_text);
  }

  bool holds() const { return held_.has_value(); }

  // Before a pause, or when the program is slow to go on: what follows is not known.
  void flush() { send(true); }

  // At the commit: the message is settled once all of it has been written and read.
  void complete() {
    if (!held_ && typing_) held_ = InputRecord{"", nullptr, Piece::key};
    send(true, true);
  }

  bool refused() const { return refused_; }
  // Whether a ctrl+c ahead of its text ends whatever line the program has begun.
  bool ends_line_first() const { return ends_line_; }
  // Whether any of its keys went to be written.
  bool sent() const { return sent_; }
  // Nothing more was typed after a signal key that the program did not say it had acted on.
  bool interrupt_unanswered() const { return interrupt_unanswered_; }
  // Of an interrupt unanswered: the program was back asleep in its read at the end, where it may
  // act on the interrupt only at its next key, which it throws away with its line.
  bool left_asleep() const { return interrupt_unanswered_ && asleep_; }
  // The program said that it was idle after a signal key ahead of the text.
  bool interrupt_answered() const { return interrupt_answered_; }
  // The program said that it was busy before the interrupt ahead of the text could be typed.
  bool went_busy() const { return went_busy_; }
  // Of an interrupt unanswered: how long the program was given, and where it was at the end.
  os::Duration unanswered_after() const { return unanswered_after_; }
  std::string_view unanswered_how() const { return unanswered_how_; }
  // How long the keys have waited for the program, after a key ahead of the text.
  os::Duration waited_on_program() const { return waited_on_program_; }

 private:
  void offer(std::string_view bytes, Piece piece) {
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
  bool joins(std::string_view bytes, Piece piece) const {
    if (!held_ || held_->bytes.size() + bytes.size() > target_.tuning.text_chunk) return false;
    if (sent_) return piece == Piece::key && held_->piece == Piece::key;
    return piece == Piece::key || held_->piece == Piece::key;
  }

  void send(bool may_complete, bool settles = false) {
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
  void send_signal_lead(bool settles) {
    const os::Instant began = os::now();
    type_signal_lead(settles);
    waited_on_program_ += os::now() - began;
  }

  void type_signal_lead(bool settles) {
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
  bool woken_into_another_read(const std::string& call_at_interrupt) const {
    if (call_at_interrupt.empty() || !target_.input->nothing_unread()) return false;
    const std::string call = target_.input->awaited_call().value_or("");
    return !call.empty() && call != call_at_interrupt;
  }

  // Ends that read with a key that a line editor at a fresh prompt takes harmlessly, ctrl+u, which
  // kills nothing at an empty line, before the interrupt is typed again: the program goes back to
  // where it acts on it, and the interrupt throws the key away with its line. False where the key
  // was refused, and the message with it.
  bool wake_with_a_key() {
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
  bool write_lead(const std::string& keys) {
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
  std::optional<os::Duration> await_prompt_made() const {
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
  bool await_answer(IdleReports& reports) {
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

  void await_flush_after_answer() const {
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

  const InjectTarget& target_;
  const home::SpoolId row_;
  const bool waits_for_idle_;
  const std::shared_ptr<InjectTarget::Typing> typing_;
  const bool flushes_after_answer_;
  const bool answers_late_;
  EchoCheck* const echo_;
  const std::shared_ptr<DeliveryAccumulator> delivery_ = std::make_shared<DeliveryAccumulator>();
  bool text_begun_ = false;          // Keys pressed from now on come after some of its text.
  std::optional<InputRecord> held_;  // Dropped unless the program commits: the message waits again.
  bool sent_ = false;
  bool refused_ = false;
  bool ends_line_ = false;
  bool interrupt_unanswered_ = false;
  bool interrupt_answered_ = false;
  bool went_busy_ = false;
  bool asleep_ = false;  // The program was back asleep in its read, its interrupt unanswered.
  os::Duration unanswered_after_{};
  std::string_view unanswered_how_;
  os::Duration waited_on_program_{};
};

InjectWorker::InjectWorker(InjectTarget& target, TranslationChild& child,
                           std::function<bool()> stopping)
    : target_(target),
      child_(child),
      stopping_(std::move(stopping)),
      lines_answered_(target.floor.handed().lines),
      hand_awaited_(lines_answered_) {}

Result<InjectWorker::Turn> InjectWorker::deliver(const SessionLetter& letter, bool idle) {
  const std::string& envelope = letter.envelope;
  // A busy report may have come while the message waited its turn here.
  if (letter.idle_only && target_.perch && !idle) {
    target_.respool(letter);
    os::report("ENDPOINT_INJECT:{}: endpoint ACTIVE before typing -> spool, not injected",
               target_.endpoint);
    return Turn::the_messages;
  }
  child_.discard_pending();
  after_left_line_ = ended_left_line_ = false;
  Ending ending = type_when_free(letter, OutputWait::unless_never_quiet);
  if (ending == Ending::echo_missed) {
    os::report("INJECT_ECHO_MISS:{}: typed head did not echo (attempt 1/2) — re-driving once",
               target_.endpoint);
    ending = type_when_free(letter, OutputWait::always);
  }

  switch (ending) {
    case Ending::committed:
      note_delivered(envelope);
      if (letter.row) interrupts_unanswered_.erase(*letter.row);
      break;
    case Ending::echo_missed:
      target_.respool(letter);
      os::report(
          "INJECT_HEAD_LOSS_SPOOL:{}: typed payload head did not echo after 2 attempts — "
          "re-spooled loud (delivered=false, recoverable); frame integrity NOT confirmed",
          target_.endpoint);
      note_delivered(envelope);  // The program did its part.
      break;
    case Ending::thrown_away: note_delivered(envelope); break;
    case Ending::behind_a_persons_line: target_.respool(letter); return Turn::a_persons_line;
    case Ending::line_begun:
    case Ending::stopped: target_.respool(letter); break;
    case Ending::input_refused:
      target_.respool(letter);
      os::report(
          "INJECT_INPUT_REFUSED:{}: the session took only part of a message, or none — re-spooled",
          target_.endpoint);
      break;
    case Ending::interrupt_unanswered: note_interrupt_unanswered(letter); break;
    case Ending::went_busy:
      target_.respool(letter);
      os::report(
          "ENDPOINT_INJECT:{}: endpoint ACTIVE before the interrupt ahead of message {} was "
          "typed -> spool, not injected",
          target_.endpoint, letter.row.value_or(0));
      break;
    case Ending::deadline: KIV_TRY(note_commit_miss(letter)); break;
    case Ending::disconnected: target_.respool(letter); return fail("binary stdout disconnected");
    case Ending::write_failed: target_.respool(letter); return fail("stdin write failed");
  }
  return Turn::the_messages;
}

// The terminal's output is waited for only while no person has a line begun: their echo would be
// taken for the program's.
InjectWorker::Ending InjectWorker::type_when_free(const SessionLetter& letter, OutputWait wait) {
  while (true) {
    if (follows_a_persons_line(letter)) return Ending::behind_a_persons_line;
    // The person's line may last for as long as they stay.
    const bool waits = target_.floor.has_line_begun();
    if (waits) {
      target_.person_waits.tell(letter.envelope);
      target_.person_waits.begin();
    }
    const InjectFloor::Line line = target_.floor.await_free_line(handed_lines(letter), stopping_);
    if (waits) target_.person_waits.end();
    switch (line) {
      case InjectFloor::Line::free: break;
      case InjectFloor::Line::handed: continue;
      case InjectFloor::Line::stopped: return Ending::stopped;
    }
    switch (await_persons_keys_taken(letter)) {
      case PersonsKeys::taken: break;
      case PersonsKeys::line_begun: continue;
      case PersonsKeys::went_busy: return Ending::behind_a_persons_line;
      case PersonsKeys::stopped: return Ending::stopped;
    }
    if (wait == OutputWait::always || !never_quiet_) {
      const std::optional<bool> still = settle();
      if (!still) continue;
      if (wait == OutputWait::unless_never_quiet) never_quiet_ = !*still;
    }
    if (const Ending ending = attempt(letter); ending != Ending::line_begun) return ending;
  }
}

LeftLine InjectWorker::typed_after_a_left_line() const {
  if (!after_left_line_) return LeftLine::none;
  return ended_left_line_ ? LeftLine::ended_first : LeftLine::typed_into;
}

InjectWorker::Ending InjectWorker::attempt(const SessionLetter& letter) {
  const std::string& envelope = letter.envelope;
  target_.prepare_settling(letter);
  std::optional<EchoCheck> echo;
  std::optional<Keystrokes> keystrokes;
  {
    InjectFloor::Hold hold(target_.floor, handed_lines(letter));
    if (!hold.held()) return Ending::line_begun;
    after_left_line_ = target_.floor.take_line_left() || after_left_line_;
    // From before the first key: the echo is looked for in all that the terminal shows after it.
    if (target_.tuning.verify_echo) echo.emplace(target_);
    keystrokes.emplace(target_, letter, letter.row && letter.row == interrupt_answered_row_,
                       letter.row && interrupts_unanswered_.contains(*letter.row),
                       echo ? &*echo : nullptr);
    if (!child_.send(ToBinary::Event{envelope})) return Ending::write_failed;
    const Ending ending = follow_commands(*keystrokes);
    // What the person typed meanwhile goes in as the hold ends. A program left asleep with its
    // interrupt unanswered would throw their first key away with its line: a ctrl+u, which kills
    // nothing at the line that the interrupt leaves, goes ahead of their keys.
    const auto before_persons_keys = [&] {
      if (keystrokes->left_asleep()) hold.precede_kept("\x15");
    };
    typed_uncommitted_ = ending != Ending::committed && keystrokes->sent();
    ended_left_line_ = keystrokes->ends_line_first();
    // Should it come back, the program threw it away after answering its interrupt.
    const auto note_answer = [&] {
      interrupt_answered_row_ = keystrokes->interrupt_answered() ? letter.row : std::nullopt;
    };
    if (ending != Ending::committed) {
      note_answer();
      before_persons_keys();
      return ending;
    }
    // Settled by the input writer once the program has read the keys, whether or not they echo:
    // until then a daemon that is killed has the message typed again.
    keystrokes->complete();
    note_answer();
    before_persons_keys();
  }
  if (keystrokes->went_busy()) return Ending::went_busy;
  if (keystrokes->interrupt_unanswered()) {
    unanswered_ = {os::to_ms(keystrokes->unanswered_after()), keystrokes->unanswered_how()};
    return Ending::interrupt_unanswered;
  }
  if (keystrokes->refused()) return Ending::input_refused;
  if (!echo) return Ending::committed;
  switch (echo->outcome(letter, stopping_)) {
    case EchoCheck::Outcome::stands: return Ending::committed;
    case EchoCheck::Outcome::missed: return Ending::echo_missed;
    case EchoCheck::Outcome::thrown_away: return Ending::thrown_away;
  }
  std::unreachable();
}

// The floor sees a person's key that ends their line as it sends it on its way, and a program
// that the machine has not run since would take a message typed then into that line: it reads the
// message's keys before a ctrl+u or an enter still unread, or before it acts on an interrupt, and
// a message's own ctrl+c would throw away the person's keys unread. So a message that follows a
// person's keys waits until the program has read all that was written, and, after a line that the
// person handed it (enter, ctrl+c), until it has said that it is idle again, as a shell or a REPL
// does at its next prompt: for two seconds at most from the read, for one that never says. A
// message that takes the turn goes back to the spool when the program says that it is busy
// instead, and waits for it to be idle again. A line that the person begins meanwhile is waited
// for first.
InjectWorker::PersonsKeys InjectWorker::await_persons_keys_taken(const SessionLetter& letter) {
  const std::optional<os::Instant> last_key = target_.floor.last_key_at();
  if (!last_key || last_key == keys_taken_at_) return PersonsKeys::taken;
  const auto interrupted = [&]() -> std::optional<PersonsKeys> {
    if (stopping_()) return PersonsKeys::stopped;
    if (target_.floor.has_line_begun()) return PersonsKeys::line_begun;
    return std::nullopt;
  };
  while (!target_.input->await_judged(look_interval)) {
    if (const auto stop = interrupted()) return *stop;
  }
  const InjectFloor::Handed handed = target_.floor.handed();
  if (target_.perch && handed.lines != hand_awaited_) {
    IdleReports reports(*target_.perch);  // Before the look: a report may come between.
    const os::Deadline until = hand_patience;
    while (!idle_reported_since(handed.last_ms)) {
      if (letter.has_turn && !target_.is_idle()) {
        hand_awaited_ = handed.lines;
        return PersonsKeys::went_busy;
      }
      if (reports.await(std::min(until, os::Deadline(look_interval))) || until.passed()) break;
      if (const auto stop = interrupted()) return *stop;
    }
    hand_awaited_ = handed.lines;
  }
  keys_taken_at_ = last_key;
  return PersonsKeys::taken;
}

bool InjectWorker::idle_reported_since(std::uint64_t since_ms) const {
  if (!target_.idle_marker) return false;
  const Result<os::FileInfo> idle = os::file_info(*target_.idle_marker);
  return idle && idle->modified_ns / 1'000'000 > since_ms;
}

// A message that waits for the program's word on the last waits for its word on a line that a
// person handed it too, one handed after its last idle report: the program is not idle until it
// has said so after the line. Each such line has its turn once.
bool InjectWorker::follows_a_persons_line(const SessionLetter& letter) {
  if (!handed_lines(letter)) return false;
  const InjectFloor::Handed handed = target_.floor.handed();
  if (std::exchange(lines_answered_, handed.lines) == handed.lines) return false;
  const std::optional<std::uint64_t> idle_since = home::read_activity_at(*target_.perch).since_ms;
  return idle_since && *idle_since <= handed.last_ms;
}

// Of the lines that a person has handed the program, those that have had their turn; none for a
// message that does not wait for the program's word.
std::optional<std::uint64_t> InjectWorker::handed_lines(const SessionLetter& letter) const {
  if (!letter.has_turn || !target_.perch) return std::nullopt;
  return lines_answered_;
}

// Reads on to the commit even after a refusal, or the rest would pass for the next message's keys.
InjectWorker::Ending InjectWorker::follow_commands(Keystrokes& keystrokes) {
  const os::Instant from = os::now();
  // The time that the keys wait for the program is not the translation's.
  const auto due = [&] {
    return os::Deadline(from + target_.tuning.commit_deadline + keystrokes.waited_on_program());
  };
  for (os::Deadline deadline = due(); !deadline.passed(); deadline = due()) {
    const os::Deadline wait =
        keystrokes.holds() ? std::min(deadline, os::Deadline(hold_back)) : deadline;
    const auto command = child_.receive(wait);
    if (!command && command.error() != os::NotReceived::closed && !deadline.passed()) {
      keystrokes.flush();
      continue;
    }
    if (!command) {
      return command.error() == os::NotReceived::closed ? Ending::disconnected : Ending::deadline;
    }
    if (const auto* key = std::get_if<KeyCmd::Key>(&*command)) {
      keystrokes.press(key->key);
    } else if (const auto* text = std::get_if<KeyCmd::Text>(&*command)) {
      keystrokes.write(text->text);
    } else if (const auto* delay = std::get_if<KeyCmd::Delay>(&*command)) {
      keystrokes.flush();
      if (keystrokes.refused()) continue;
      os::sleep_for(std::min(os::from_ms(delay->delay_ms), due().remaining()));
    } else {
      return Ending::committed;
    }
  }
  return Ending::deadline;
}

// A program that is still starting may drop what it is sent, and one that draws its screen may
// take keys that come meanwhile for part of it: the keys wait until its output has been still for
// a moment. Nothing is typed to find out, for any key may mean something to the program. False
// when the output never stopped. Output still for the spell already is not waited on.
std::optional<bool> InjectWorker::settle() const {
  const os::Deadline deadline = target_.tuning.settle;
  for (std::uint64_t seen = target_.log->next_seq();; seen = target_.log->next_seq()) {
    // Still for the spell, or for what was left of the longest wait.
    const os::Deadline still(still_since(target_) + quiet_spell);
    if (!target_.log->wait_for_chunk(seen, std::min(deadline, still))) return true;
    if (target_.floor.has_line_begun()) return std::nullopt;  // The output was their echo.
    if (deadline.passed()) break;
  }
  os::report(
      "INJECT_SETTLE_TIMEOUT:{}: the terminal's output did not stop within {}ms — typing anyway "
      "(echo-verify guards head loss)",
      target_.endpoint, os::to_ms(target_.tuning.settle));
  return false;
}

void InjectWorker::note_delivered(const std::string& envelope) {
  miss_strikes_ = 0;
  target_.respawn_attempts = 0;
  if (!respooled_.empty()) respooled_.erase(crypto::sha256(envelope));
}

// Typed again, the message's interrupt comes again, and wakes a program that took the last one
// without acting on it. One that never says that it has acted on an interrupt would be typed
// interrupts for ever: the third time, the message is given up, in doubt.
void InjectWorker::note_interrupt_unanswered(const SessionLetter& letter) {
  const std::uint32_t times = letter.row ? ++interrupts_unanswered_[*letter.row] : 1;
  const bool last = times == most_interrupts_unanswered;
  if (last) interrupts_unanswered_.erase(*letter.row);
  target_.interrupt_unanswered(letter, last);
  const auto& [waited_ms, how] = unanswered_;
  if (last) {
    os::report(
        "INJECT_INTERRUPT_UNANSWERED:{}: the program did not say that it was idle again after the "
        "interrupt ahead of message {}, {} times (the last time within {} ms, {}) — nothing more "
        "of it was typed, it is not typed again, and it stays marked in doubt as one that may not "
        "have arrived (kiv spool-audit {})",
        target_.endpoint, letter.row.value_or(0), times, waited_ms, how, target_.endpoint);
    return;
  }
  os::report(
      "INJECT_INTERRUPT_UNANSWERED:{}: the program did not say that it was idle again within {} "
      "ms of the interrupt ahead of message {} ({}) — nothing more of it was typed, and it waits "
      "in its place to be typed again",
      target_.endpoint, waited_ms, letter.row.value_or(0), how);
}

namespace {

// What the log says of a message given up after its commit missed twice, as its row says it.
std::string_view given_up_words(std::optional<home::Doubt> settled, bool typed) {
  if (!settled) return "reported non-delivery, not a silent drop";
  if (*settled == home::Doubt::may_repeat) {
    return "its keys were typed: it may have arrived, and stays marked in doubt";
  }
  if (typed) {
    return "only some of its keys were typed: it stays marked in doubt as one that may not have "
           "arrived";
  }
  return "reported non-delivery, not a silent drop: none of its keys were typed this time, and it "
         "stays marked in doubt as one that may not have arrived";
}

}  // namespace

// A message that the program cannot cope with gets a second chance, and no third. Its commit may
// yet come, and what the program sends up to it is of this message, not of the next. A message
// given up is settled in doubt: one whose keys were typed may have arrived, one whose were not
// did not.
Result<> InjectWorker::note_commit_miss(const SessionLetter& letter) {
  const std::string& envelope = letter.envelope;
  const std::uint32_t budget = target_.tuning.miss_strike_budget;
  ++miss_strikes_;
  child_.owe_commit();
  if (respooled_.insert(crypto::sha256(envelope)).second) {
    target_.respool(letter);
    os::report(
        "TRANSLATION_COMMIT_MISS:{}: no {{commit}} within deadline (strike {}/{}) — binary "
        "preserved, envelope respooled once",
        target_.endpoint, miss_strikes_, budget);
  } else {
    const std::optional<home::Doubt> settled = target_.give_up(letter);
    os::report(
        "TRANSLATION_COMMIT_MISS_DEADLETTER:{}: envelope missed {{commit}} again after a prior "
        "respool (strike {}/{}) — dead-lettered, NOT respooled again ({})",
        target_.endpoint, miss_strikes_, budget, given_up_words(settled, typed_uncommitted_));
  }
  if (miss_strikes_ < budget) return {};
  return fail("no {{commit}} within INJECT_COMMIT_DEADLINE for the strike budget");
}

}  // namespace kiv::broker
