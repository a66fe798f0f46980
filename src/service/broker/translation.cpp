#include "service/broker/translation.h"

#include "base/os/output.h"
#include "base/os/thread.h"
#include "base/text/quote.h"
#include "service/broker/inject_worker.h"

namespace kiv::broker {

using namespace std::chrono_literals;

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
  child_->terminate();
  ended_.stop();
}

Result<> Translation::run_inject_worker() {
  InjectWorker worker(*target_, *child_);
  while (true) {
    arrival_.clear();
    if (letters_.closed()) return {};
    if (auto letter = letters_.receive(0s)) {
      in_hand_ = *std::move(letter);
      const Result<> delivered = worker.deliver(*in_hand_);
      in_hand_.reset();
      KIV_TRY(delivered);
    } else {
      child_->discard_until_readable(arrival_.fd());
    }
  }
}

}  // namespace kiv::broker
