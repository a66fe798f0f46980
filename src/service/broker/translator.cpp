#include "service/broker/translator.h"

#include <utility>

#include "base/os/output.h"
#include "service/broker/translation.h"

namespace kiv::broker {

void Translator::start(Command command) {
  const std::lock_guard lock(mutex_);
  if (is_closed_ || translation_.load()) return;
  command_ = std::move(command);
  target_->respawn_attempts = 0;
  if (command_) translation_ = Translation::build(*command_, target_);
}

bool Translator::takes_messages() {
  const std::lock_guard lock(mutex_);
  return !is_closed_ && translation_.load();
}

bool Translator::offer(SessionLetter letter) {
  const std::lock_guard lock(mutex_);
  if (is_closed_ || !translation_.load()) return false;
  if (!translation_.load()->is_running()) respawn();
  return translation_.load()->offer(std::move(letter));
}

void Translator::respawn() {
  const std::uint32_t budget = target_->tuning.respawn_budget;
  if (target_->respawn_attempts >= budget) {
    os::report(
        "TRANSLATION_RESPAWN_GIVEUP:{}: respawn budget ({}) exhausted — binary stays faulted; idle "
        "inbound spools until an adapter-apply / session restart",
        target_->endpoint, budget);
    return;
  }
  auto rebuilt = Translation::build(*command_, target_);
  if (!rebuilt) return;
  translation_ = std::move(rebuilt);
  target_->stamp_translation_fault(std::nullopt);
  os::report("TRANSLATION_RESPAWN:{}: rebuilt faulted binary (attempt {}/{})", target_->endpoint,
             ++target_->respawn_attempts, budget);
}

// Without the lock, which an offer or a respawn may hold for a while.
void Translator::note_input() {
  const std::shared_ptr<Translation> translation = translation_.load();
  if (translation && translation->is_running()) translation->note_input();
}

void Translator::stop() {
  std::unique_lock lock(mutex_);
  const auto stopped = translation_.exchange(nullptr);
  lock.unlock();
  if (!stopped) return;
  stopped->close();
  stopped->wait_ended();
}

void Translator::restart(Command command) {
  stop();
  target_->stamp_translation_fault(std::nullopt);
  start(std::move(command));
}

void Translator::close() {
  const std::lock_guard lock(mutex_);
  is_closed_ = true;
  if (const auto translation = translation_.load()) translation->close();
}

}  // namespace kiv::broker
