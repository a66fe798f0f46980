#include "service/broker/translation.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "base/os/environment.h"
#include "base/os/output.h"
#include "base/os/thread.h"
#include "base/text/quote.h"
#include "core/home/markers.h"
#include "service/broker/inject_worker.h"

namespace kiv::broker {

using namespace std::chrono_literals;

namespace {

// How long a program is given to say that it is busy once it has been typed a message, and how
// often its word is looked for meanwhile where no change to its perch can be waited for.
constexpr auto turn_moment = 300ms;
constexpr auto busy_look = 5ms;
// How long a program that throws typed input away is given to read a message before the next.
constexpr auto read_patience = 2s;
// How long a program must throw nothing away to be taken as done setting its terminal up.
constexpr auto flush_spell = 50ms;
// How long the input writer may take to tell what became of keys once it has the program's word.
constexpr auto verdict_wait = 200ms;
// How long a report may take to time itself once it has changed the idle marker.
constexpr auto report_timing = 500ms;
// How long the input writer may take, at most, to tell what became of keys that it has seen
// flushed (it waits for the program's word for a while, then looks again), or to write the rest of
// a message whose first keys the program has not read.
constexpr auto longest_verdict = 5s;

// With KIV_TURN_TRACE=1 the daemon's log has a line for each message's turn, with what it waited
// for and how long, so that a slow delivery shows which wait took its time.
bool traces_turns() {
  static const bool traces = os::env("KIV_TURN_TRACE") == "1";
  return traces;
}

std::int64_t ms(os::Duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// How long a busy report took to answer keys written at `keys_ms`: until the time that the report
// put on the activity, where it has one of its own, else until the look that found it. A look may
// come long after the report: one that answers the message before is found only once the next
// message has been typed.
os::Duration answer_took(std::uint64_t keys_ms, const home::PerchActivity& activity,
                         std::uint64_t looked_ms) {
  const bool stamped = !activity.idle && activity.since_ms && *activity.since_ms >= keys_ms &&
                       *activity.since_ms <= looked_ms;
  const std::uint64_t answered_ms = stamped ? *activity.since_ms : looked_ms;
  return std::chrono::milliseconds(answered_ms > keys_ms ? answered_ms - keys_ms : 0);
}

const char* seen_name(std::optional<InjectTarget::Seen> seen) {
  if (!seen) return "none";
  switch (*seen) {
    case InjectTarget::Seen::read: return "read";
    case InjectTarget::Seen::thrown_away: return "thrown away";
    case InjectTarget::Seen::given_up: return "given up";
    case InjectTarget::Seen::unread: return "unread";
  }
  return "none";
}

// What one message's turn waited for, from when its keys were typed.
struct TurnTimes {
  std::uint64_t typed_ms = 0;
  bool idle_when_typed = false;
  os::Duration moment{};
  std::optional<InjectTarget::Seen> seen;
  os::Duration seen_after{};
  std::optional<os::Duration> verdict_awaited_from;
  bool answered = false;
  std::optional<os::Duration> owed_answer;  // a late report that answered the message before
  os::Duration passed_after{};
};

void trace_turn(std::string_view endpoint, home::SpoolId row, const TurnTimes& turn) {
  os::report(
      "TURN_TRACE:{}: message {} typed {} at {}, moment {} ms; {} at {} ms{}; {}{}; turn passed "
      "at {} ms",
      endpoint, row, turn.idle_when_typed ? "idle" : "not idle", turn.typed_ms, ms(turn.moment),
      seen_name(turn.seen), ms(turn.seen_after),
      turn.verdict_awaited_from
          ? fmt::format(" (its verdict awaited from {} ms)", ms(*turn.verdict_awaited_from))
          : "",
      turn.answered ? "answered busy" : "no busy answer",
      turn.owed_answer
          ? fmt::format(", a report {} ms late answered the message before", ms(*turn.owed_answer))
          : "",
      ms(turn.passed_after));
}

}  // namespace

Translation::Translation(std::shared_ptr<InjectTarget> target,
                         std::unique_ptr<TranslationChild> child, os::Waker arrival)
    : target_(std::move(target)), child_(std::move(child)), arrival_(std::move(arrival)) {}

std::shared_ptr<Translation> Translation::build(const std::vector<std::string>& argv,
                                                std::shared_ptr<InjectTarget> target) {
  auto started = start(argv, std::move(target));
  if (started) return *std::move(started);
  os::report(
      "TRANSLATION_SPAWN_FAILED:{}: {} — no idle PTY delivery; inbound spools (declare/repair the "
      "binary)",
      text::quote(argv), started.error());
  return nullptr;
}

Result<std::shared_ptr<Translation>> Translation::start(const std::vector<std::string>& argv,
                                                        std::shared_ptr<InjectTarget> target) {
  os::Waker arrival = KIV_TRY(os::Waker::create());
  auto child = KIV_TRY(TranslationChild::spawn(argv));
  child->introduce(target->endpoint);
  std::shared_ptr<Translation> translation(
      new Translation(std::move(target), std::move(child), std::move(arrival)));
  KIV_TRY(os::start_detached("session-inject", [translation] { translation->run_supervised(); }));
  return translation;
}

bool Translation::offer(SessionLetter letter) {
  if (letters_.offer(std::move(letter)) != os::Sent::accepted) return false;
  arrival_.wake();
  return true;
}

void Translation::close() {
  letters_.close();
  arrival_.wake();
  target_->floor.wake();  // A message may wait for a person's line.
}

void Translation::run_supervised() {
  Result<> outcome;
  if (!os::catch_fault([&] { outcome = run_inject_worker(); })) {
    if (in_hand_) target_->respool(*in_hand_);
    outcome = fail("inject worker panicked");
  }
  // Before the queue closes: from then on a successor may be started, which clears the stamp.
  if (!outcome) target_->stamp_translation_fault(outcome.error().text);
  letters_.close();
  if (!outcome) {
    os::report(
        "TRANSLATION_FAULT: {} — terminating binary; idle messages spool until a respawn or a "
        "working binary",
        outcome.error());
  }
  while (const auto letter = letters_.receive()) target_->respool(*letter);
  target_->give_back_turn();  // Its message, if any, is back in the spool.
  child_->terminate();
  ended_.stop();
}

// A program that takes a message and goes to work says so in a moment; the rest then wait for its
// next idle report. One that says nothing is given the next once the moment has passed and it has
// read the last, or once the program has had a while to read it: keys that it has not yet read may
// still be thrown away, and the message typed again, which it must be before any that came after
// it. A message thrown away goes back to its place in the spool, and is typed again once the
// program has stopped throwing input away: it is setting its terminal up, and about to read.
//
// A busy report answers the oldest message that has none yet: one that comes after a message's
// moment has passed answers that message, so the next message's turn ends only at a report of its
// own, and what waits behind it is held for the idle report after that.
//
// A program that has set its terminal up otherwise since the message was typed has gone from its
// prompt to its work, as one does that reads a line and then goes raw: it is not idle, whatever
// the moment says, and its report is waited for as long as a message is given to be read. Typed
// into the terminal as the program set it up for its work, the next message's keys would be read
// as they were not meant: an enter that went in raw ends no line once the terminal is cooked again.
//
// A message typed after a person let go of a line that they had begun may have gone into that
// line, where nothing runs it: a translation that begins with ctrl+u clears no line in a line
// editor's vi command mode, and one that types only its text and enter adds it to the line, which
// a shell left at a continuation prompt by a quote of it reads, and never runs. A program that
// says that it is busy as it goes to work, and says nothing within the message's moment, has it
// settled in doubt, as one that may not have come. One that has never said that it is busy is
// left as it was: its silence tells nothing. A message that nothing ahead of its text ended that
// line for went into what was left there, whatever ran after, and is settled so too; where nothing
// ran, the line is still open, and the next message goes into it as well.
void Translation::pass_turn(const SessionLetter& letter, bool idle_when_typed,
                            bool whole_lines_when_typed, LeftLine left_line) {
  const os::Instant typed = os::now();
  const std::uint64_t typed_ms = os::now_ms();
  bool was_idle = idle_when_typed;
  bool answered = false;
  // When the report that answered was made, if its stamp still said so; and when the program
  // was last seen idle before it, which it made the report after.
  std::optional<std::uint64_t> busy_since_ms;
  std::optional<std::uint64_t> idle_seen_ms;
  std::optional<std::uint64_t> busy_after_ms;
  // Reports are looked for as the turn goes; a report between two looks is taken at the second.
  if (target_->perch && !idle_look_) idle_look_.emplace(*target_->perch);
  std::optional<home::IdleLook>& idle_look = idle_look_;
  // A report that answered the message before, which had let its moment pass without one, and
  // the time on the activity once it was seen: neither that report nor the idle one after it
  // says anything of this message's keys.
  std::optional<os::Duration> owed_answer;
  std::optional<std::uint64_t> spent_report_ms;
  const std::shared_ptr<InputWriter::Answer> answer =
      letter.row ? target_->take_answer(*letter.row) : nullptr;
  // An answer is timed from the last of the keys that it answers, once they have been written.
  const auto keys_ms = [&] {
    const std::uint64_t written_at_ms = answer ? answer->written_at_ms() : 0;
    return written_at_ms != 0 ? written_at_ms : typed_ms;
  };
  // The report owed is the first busy report made since it was owed: the latest leaves its time on
  // the perch (home::last_busy_at), so that it is found though the program has said that it is idle
  // again before a look could catch it busy. Taken for this message's word, it would have a
  // message that the program threw away meanwhile settled as read.
  const auto find_owed_report = [&] {
    const std::optional<std::uint64_t> busy_ms = owed_report_made_at();
    if (!busy_ms) return;
    const os::Duration took =
        std::chrono::milliseconds(*busy_ms - std::min(*busy_ms, *answer_owed_since_ms_));
    answer_owed_since_ms_.reset();
    answers_busy_ = true;
    // Made later than any message is given to answer, it is this message's own, as below.
    if (took > read_patience) {
      if (answer) answer->spend_reports(0);
      return;
    }
    owed_answer = took;
    note_answer(took);
    spent_report_ms = *busy_ms;
    if (answer) answer->spend_reports(*busy_ms);
  };
  const auto look = [&] {
    const std::uint64_t looked_ms = os::now_ms();
    const bool idle = idle_look && idle_look->is_idle();
    if (idle) idle_seen_ms = looked_ms;
    find_owed_report();
    if (was_idle && !idle) {
      const home::PerchActivity activity = home::read_activity_at(*target_->perch, idle);
      // Where the report owed left no time of its own, as one of an earlier build does, it is the
      // one that a look first catches. A report owed for longer than any message is given to
      // answer is not coming: the program took that message without a word, and this report is
      // the one that answers this message.
      if (answer_owed_since_ms_ &&
          answer_took(*answer_owed_since_ms_, activity, looked_ms) > read_patience) {
        answer_owed_since_ms_.reset();
        if (answer) answer->spend_reports(0);
      }
      if (answer_owed_since_ms_) {
        owed_answer = answer_took(*answer_owed_since_ms_, activity, looked_ms);
        note_answer(*owed_answer);
        answer_owed_since_ms_.reset();
        // A report not yet timed will be timed a moment after this look.
        spent_report_ms = activity.since_ms
                              ? std::max(*activity.since_ms, looked_ms)
                              : looked_ms + static_cast<std::uint64_t>(ms(report_timing));
        // The writer, which may hear the program's reports on its own, is told too.
        if (answer) answer->spend_reports(*spent_report_ms);
      } else if (spent_report_ms && activity.since_ms && *activity.since_ms <= *spent_report_ms) {
        // The report owed, found as this look began.
      } else {
        note_answer(answer_took(keys_ms(), activity, looked_ms));
        answered = true;
        if (!activity.idle) busy_since_ms = activity.since_ms;
        busy_after_ms = idle_seen_ms;
      }
      answers_busy_ = true;
    }
    was_idle = idle;
    return letters_.closed() || answered;
  };
  // Once a report has been given to the message before, only a busy report made since then is
  // this message's own; and while the one owed has not been found, none that the perch shows is.
  const auto own_report = [&](const home::PerchActivity& activity, std::uint64_t after_ms) {
    find_owed_report();
    if (answer_owed_since_ms_) return false;
    if (!spent_report_ms) return true;
    if (!activity.idle) return activity.since_ms && *activity.since_ms > *spent_report_ms;
    const std::optional<std::uint64_t> busy_ms = home::last_busy_at(*target_->perch);
    return busy_ms && *busy_ms > std::max(*spent_report_ms, after_ms);
  };
  // Where the terminal cannot tell whether the program read the message's keys, the program's own
  // account settles it: a busy report that answers the message, made after its keys were written,
  // with nothing written since, says that it took them. Without one, they were thrown away.
  // A report cannot be weighed against keys that the writer has not yet taken as written: one
  // heard before then, as a loaded machine may let a program that reads fast be heard, is weighed
  // once they are, while the verdict is awaited.
  const auto hear = [&] {
    if (!answer || answer->said()) return;
    const std::uint64_t written_at_ms = answer->written_at_ms();
    if (written_at_ms == 0 && answered) return;
    const auto after_the_keys = [&](std::optional<std::uint64_t> at_ms) {
      return at_ms && written_at_ms != 0 && *at_ms > written_at_ms;
    };
    bool reported = answered && (after_the_keys(busy_since_ms) || after_the_keys(busy_after_ms));
    // A busy report and the idle one after it, both between two looks, leave their time on the
    // activity. A report is timed just before it changes the marker: one caught between the two
    // is waited for, on a change to the perch where it can be.
    if (!reported && target_->perch) {
      const os::Deadline timed = report_timing;
      home::PerchActivity activity = home::read_activity_at(*target_->perch);
      while (!activity.since_ms && !timed.passed()) {
        std::optional<os::FdRef> change;
        if (idle_look) {
          std::ignore = idle_look->is_idle();  // Takes what the watch has told so far.
          change = idle_look->change_fd();
        }
        if (change) {
          pollfd watched{.fd = change->get(), .events = POLLIN, .revents = 0};
          std::ignore = os::poll(std::span(&watched, 1), timed);
        } else {
          os::sleep_for(1ms);
        }
        activity = home::read_activity_at(*target_->perch);
      }
      reported = after_the_keys(activity.since_ms) && own_report(activity, written_at_ms);
    }
    if (traces_keys()) {
      os::report("INJECT_KEYS:heard at_ms={} reported={} written={} written_after={}", os::now_ms(),
                 reported, target_->input->input_written(), answer->written_after());
    }
    answer->tell(reported && target_->input->input_written() == answer->written_after());
  };
  // A program that has let a message's moment pass without a word, and never said that it is
  // busy, says nothing.
  if (!answers_busy_ && answers_none_) hear();
  const os::Duration moment_length = answer_moment();
  os::Deadline moment = os::Instant(typed + moment_length);
  std::optional<InjectTarget::Seen> seen;
  if (letter.row && target_->perch) {
    const os::Deadline patience = read_patience;
    // Once the program's word has been given, the writer that waits for it tells what became of
    // the keys at its next look, and they may be back in the spool by then: the turn waits.
    std::optional<os::Deadline> told_by;
    seen = target_->await_seen(
        *letter.row,
        [&] {
          if (look()) {
            hear();
            return true;
          }
          if (!moment.passed()) return false;
          hear();
          if (answer && answer->asked() && !told_by) {
            told_by.emplace(verdict_wait);
            target_->input->look_now();
          }
          if (told_by && !told_by->passed()) return false;
          return patience.passed();
        },
        [&] {
          const bool telling = told_by && !told_by->passed();
          return await_word(idle_look,
                            telling           ? *told_by
                            : moment.passed() ? patience
                                              : moment,
                            Hears::seen_too);
        },
        // Within the moment, keys read change nothing: the turn waits for the program's word.
        [&] { return moment.passed(); });
  }
  // Keys that a flush may have taken, and keys that are still being written, are the message's
  // until the writer has told what became of them, however slow it is: given back sooner, the
  // turn would let the next message be typed, and this one typed again after it.
  const os::Duration seen_after = os::now() - typed;
  const bool awaits_verdict = !seen && answer && (answer->asked() || answer->written_at_ms() == 0);
  if (awaits_verdict) seen = await_verdict(*letter.row, *answer, hear);
  const os::Duration verdict_after = os::now() - typed;
  if (seen == InjectTarget::Seen::thrown_away) {
    wait_out_flushes();
  } else {
    // Looked for first: a report that has come already answers it, and the terminal's settings
    // then change nothing.
    std::optional<bool> looked;
    if (!answered && !moment.passed()) looked = look();
    if (!answered && target_->input->gives_whole_lines() != whole_lines_when_typed) {
      moment = os::Instant(typed + read_patience);
    }
    while (!moment.passed() && !(looked ? *std::exchange(looked, std::nullopt) : look())) {
      await_word(idle_look, moment, Hears::report_only);
    }
    // A report and the next, both between two looks, still leave their time on the activity.
    const auto activity = !answered && target_->perch
                              ? std::optional(home::read_activity_at(*target_->perch))
                              : std::nullopt;
    if (activity && activity->since_ms > typed_ms && own_report(*activity, keys_ms())) {
      answered = answers_busy_ = true;
      answer_owed_since_ms_.reset();
    }
    // Its report may yet come, though the program has never given one: a loaded machine may
    // make its first late. Only the last such message is waited for: one that never answers
    // holds back no more than one report. None is owed for a message of which nothing was read.
    // Only a busy report made after its keys, and after the one given to the message before, can
    // be its.
    if (!answered && !letters_.closed() && seen != InjectTarget::Seen::unread) {
      answer_owed_since_ms_ = keys_ms();
      owed_report_after_ms_ = std::max(keys_ms(), spent_report_ms.value_or(0));
    }
  }
  hear();
  if (left_line != LeftLine::none && letter.row && seen == InjectTarget::Seen::read) {
    const bool ran_nothing = !answered && answers_busy_ && moment.passed();
    if (ran_nothing || left_line == LeftLine::typed_into) {
      target_->doubt_left_line(*letter.row, ran_nothing);
    }
    // Still open, the line takes the next message as it took this one.
    if (ran_nothing && left_line == LeftLine::typed_into) target_->floor.keep_line_left(typed);
  }
  if (!answered && !answers_busy_ && moment.passed()) answers_none_ = true;
  if (traces_turns() && letter.row) {
    trace_turn(target_->endpoint, *letter.row,
               {.typed_ms = typed_ms,
                .idle_when_typed = idle_when_typed,
                .moment = moment_length,
                .seen = seen,
                .seen_after = awaits_verdict ? verdict_after : seen_after,
                .verdict_awaited_from = awaits_verdict ? std::optional(seen_after) : std::nullopt,
                .answered = answered,
                .owed_answer = owed_answer,
                .passed_after = os::now() - typed});
  }
  target_->give_back_turn();
  // An idle report that came meanwhile found the turn taken, and offered nothing. A program that
  // threw a message away after it had read a line is not idle until it says so again: typed at
  // once, the message would go into a terminal set up for the program's work, not for its read.
  bool idle = idle_look ? idle_look->is_idle() : target_->is_idle();
  if (idle_look) idle_look->give_back();
  if (const std::uint64_t behind_ms = target_->settling->thrown_behind_a_read_ms.exchange(0);
      idle && behind_ms != 0 && target_->perch) {
    const home::PerchActivity activity = home::read_activity_at(*target_->perch, true);
    idle = activity.since_ms && *activity.since_ms > behind_ms;
  }
  if (!letters_.closed() && idle && target_->offer_waiting) target_->offer_waiting();
}

// When the busy report owed was made, once it has been. The perch keeps only the latest turn to
// busy, so this is looked for before the next message is typed and at each look of its turn: a
// report of that message's own, made before any look between the two, would pass for the one owed.
std::optional<std::uint64_t> Translation::owed_report_made_at() const {
  if (!answer_owed_since_ms_ || !target_->perch) return std::nullopt;
  const std::optional<std::uint64_t> busy_ms = home::last_busy_at(*target_->perch);
  if (!busy_ms || *busy_ms <= owed_report_after_ms_) return std::nullopt;
  return busy_ms;
}

// Each look costs a wake of the thread, so the turn sleeps until the program may have said that it
// is busy (the idle marker went), the translation is closed, the deadline, or, while the message's
// reading is awaited, the daemon may have seen it read. Once the reading is known, that waker is
// left alone: still set by the word that told it, or by one of another message, it would end each
// wait at once, and the turn would spin until the program's report.
bool Translation::await_word(const std::optional<home::IdleLook>& look, os::Deadline deadline,
                             Hears hears) const {
  std::array<pollfd, 3> watched{};
  std::size_t count = 0;
  bool blind = false;
  const auto watch = [&](std::optional<os::FdRef> fd) {
    if (fd) watched[count++] = {.fd = fd->get(), .events = POLLIN, .revents = 0};
    blind = blind || !fd;
  };
  watch(look ? look->change_fd() : std::nullopt);
  const std::size_t told = count;
  const bool watches_told = hears == Hears::seen_too && target_->told_fd();
  if (hears == Hears::seen_too) watch(target_->told_fd());
  const std::size_t arrival = count;
  watch(std::optional<os::FdRef>(arrival_.fd()));
  // Where a change cannot be waited for, it is looked for again soon.
  if (blind && target_->perch) deadline = std::min(deadline, os::Deadline(busy_look));
  const bool polled = os::poll(std::span(watched.data(), count), deadline).has_value();
  // The worker looks for new messages itself once the turn is passed.
  if ((watched[arrival].revents & POLLIN) != 0) arrival_.clear();
  return !polled || !watches_told || watched[told].revents != 0;
}

// A program that has answered messages is given a few times the longest that one of its last few
// answers took, so that one slowed by the machine's load still answers its own message, and one
// that the load has left is given a short moment again. Kept for ever, one answer slowed by a
// stall would make every later moment the longest: each message that the program throws away at
// its idle report waits out a moment before it is typed again.
os::Duration Translation::answer_moment() const {
  if (!answers_busy_) return turn_moment;
  const os::Duration slowest = std::ranges::max(recent_answers_);
  return std::clamp<os::Duration>(slowest * 3, turn_moment, read_patience);
}

void Translation::note_answer(os::Duration took) {
  recent_answers_[next_answer_] = took;
  next_answer_ = (next_answer_ + 1) % recent_answers_.size();
}

// Keys all written and never seen flushed go the way of those typed behind them: a flush later on
// takes both, and both are typed again in their order.
std::optional<InjectTarget::Seen> Translation::await_verdict(
    home::SpoolId row, const InputWriter::Answer& answer, const std::function<void()>& hear) const {
  const os::Deadline told_by = longest_verdict;
  return target_->await_seen(
      row,
      [&] {
        hear();  // The writer may be waiting for the program's word.
        return letters_.closed() || told_by.passed() ||
               (!answer.asked() && answer.written_at_ms() != 0);
      },
      [&] {
        arrival_.clear();  // The worker looks for new messages itself once the turn is passed.
        std::array<pollfd, 2> watched{};
        std::size_t count = 0;
        watched[count++] = {.fd = arrival_.fd().get(), .events = POLLIN, .revents = 0};
        const std::optional<os::FdRef> told = target_->told_fd();
        if (told) watched[count++] = {.fd = told->get(), .events = POLLIN, .revents = 0};
        const os::Deadline until = told ? told_by : std::min(told_by, os::Deadline(busy_look));
        const bool polled = os::poll(std::span(watched.data(), count), until).has_value();
        return !polled || !told || watched[1].revents != 0;
      },
      [] { return true; });
}

void Translation::wait_out_flushes() const {
  for (std::uint64_t flushes = target_->input->input_flushes(); !letters_.closed();) {
    os::sleep_for(flush_spell);
    const std::uint64_t now = target_->input->input_flushes();
    if (now == flushes) return;
    flushes = now;
  }
}

Result<> Translation::run_inject_worker() {
  InjectWorker worker(*target_, *child_, [this] { return letters_.closed(); });
  while (true) {
    if (letters_.closed()) return {};
    if (auto letter = letters_.receive(0s)) {
      in_hand_ = *std::move(letter);
      // The report owed most often comes before the next message is typed, with the idle report
      // that has it typed: found only once the message's own has come too, it would take that
      // one's time on the perch for its own.
      if (const std::optional<std::uint64_t> busy_ms = owed_report_made_at()) {
        const std::uint64_t took_ms = *busy_ms - std::min(*busy_ms, *answer_owed_since_ms_);
        if (std::chrono::milliseconds(took_ms) <= read_patience) {
          note_answer(std::chrono::milliseconds(took_ms));
        }
        answers_busy_ = true;
        answer_owed_since_ms_.reset();
      }
      in_hand_->behind_an_owed_report = answer_owed_since_ms_.has_value();
      in_hand_->says_when_busy = answers_busy_;
      in_hand_->says_nothing = !answers_busy_ && answers_none_;
      const bool idle_when_typed = target_->is_idle();
      const bool whole_lines = target_->input->gives_whole_lines();
      const os::Instant taken = os::now();
      const Result<InjectWorker::Turn> delivered = worker.deliver(*in_hand_, idle_when_typed);
      if (traces_turns() && in_hand_->row) {
        os::report("TURN_TRACE:{}: message {} typed in {} ms", target_->endpoint, *in_hand_->row,
                   ms(os::now() - taken));
      }
      const bool had_turn = in_hand_->has_turn;
      const SessionLetter letter_done = {in_hand_->row, {}};
      in_hand_.reset();
      // A person's line that went first passes its turn as a message does: the program has its
      // moment to say that it is busy, and what waits is offered at its next idle report.
      if (KIV_TRY(delivered) == InjectWorker::Turn::a_persons_line) {
        pass_turn({}, true, whole_lines);
      } else if (had_turn) {
        pass_turn(letter_done, idle_when_typed, whole_lines, worker.typed_after_a_left_line());
      }
    } else {
      // Cleared once it has woken the worker, and before the queue is looked at again.
      child_->discard_until_readable(arrival_.fd());
      arrival_.clear();
    }
  }
}

}  // namespace kiv::broker
