#include "service/broker/translation.h"

#include "base/os/output.h"
#include "base/os/thread.h"
#include "base/text/quote.h"
#include "core/home/markers.h"
#include "service/broker/inject_worker.h"

namespace kiv::broker {

using namespace std::chrono_literals;

namespace {

// How long a program is given to say that it is busy once it has been typed a message, and how
// often its word is looked for meanwhile.
constexpr auto turn_moment = 300ms;
constexpr auto busy_look = 5ms;
// How long a program that throws typed input away is given to read a message before the next.
constexpr auto read_patience = 2s;
// How long a program must throw nothing away to be taken as done setting its terminal up.
constexpr auto flush_spell = 50ms;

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
// next idle report. One that says nothing is given the next once the moment has passed, and one
// that has been seen to throw typed input away, once it has read the last. A message thrown away
// goes back to its place in the spool, and is typed again once the program has stopped throwing
// input away: it is setting its terminal up, and about to read.
void Translation::pass_turn(const SessionLetter& letter) {
  const auto is_idle = [&] { return target_->perch && home::is_idle_at(*target_->perch); };
  const auto turn_ended = [&] { return letters_.closed() || !is_idle(); };
  const os::Deadline moment = turn_moment;
  std::optional<InjectTarget::Seen> seen;
  if (letter.row && target_->perch) {
    const os::Deadline patience = read_patience;
    seen = target_->await_seen(*letter.row, [&] {
      return turn_ended() || (moment.passed() && (!target_->throws_away() || patience.passed()));
    });
  }
  if (seen == InjectTarget::Seen::thrown_away) {
    wait_out_flushes();
  } else {
    while (!moment.passed() && !turn_ended()) os::sleep_for(busy_look);
  }
  target_->give_back_turn();
  // An idle report that came meanwhile found the turn taken, and offered nothing.
  if (!turn_ended() && target_->offer_waiting) target_->offer_waiting();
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
  InjectWorker worker(*target_, *child_);
  while (true) {
    arrival_.clear();
    if (letters_.closed()) return {};
    if (auto letter = letters_.receive(0s)) {
      in_hand_ = *std::move(letter);
      const Result<> delivered = worker.deliver(*in_hand_);
      const bool had_turn = in_hand_->has_turn;
      const SessionLetter letter_done = {in_hand_->row, {}};
      in_hand_.reset();
      KIV_TRY(delivered);
      if (had_turn) pass_turn(letter_done);
    } else {
      child_->discard_until_readable(arrival_.fd());
    }
  }
}

}  // namespace kiv::broker
