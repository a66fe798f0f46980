#include "service/broker/inject_worker.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "base/os/file.h"
#include "base/os/output.h"
#include "core/home/markers.h"
#include "service/broker/echo_check.h"
#include "service/broker/idle_reports.h"
#include "service/broker/inject_keystrokes.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

constexpr auto look_interval = 40ms;
// How long the terminal's output must have been still for the program to be taken as waiting.
constexpr auto quiet_spell = 30ms;
// How long a key waits for the program to say what follows it.
constexpr auto hold_back = 20ms;
// How many times a message is given its wait for the program to say that it is idle again after
// the interrupt ahead of its text before it is given up.
constexpr std::uint32_t most_interrupts_unanswered = 3;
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

}  // namespace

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
