// The program that types messages into a session, in turns with the people at its keyboard.
// It starts that program, and after a fault starts it again, within a budget.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/text/result.h"

namespace kiv::broker {

struct InjectTarget;
struct SessionLetter;
class Translation;

// For any number of threads.
class Translator {
 public:
  using Command = std::optional<std::vector<std::string>>;

  explicit Translator(std::shared_ptr<InjectTarget> target) : target_(std::move(target)) {}

  // With no command, or one that cannot be started, the session takes no messages.
  void start(Command command);
  // Whether it may take messages: it has a program, or may start one again.
  bool takes_messages();
  // Whether it took charge of the message, which it then types or puts back into the spool.
  bool offer(SessionLetter letter);

  // Tells the program that a person's input has arrived. The input itself goes to the target's
  // floor, where it waits behind a message that is being typed.
  void note_input();

  // Around a change of the adapter's files. The first returns when the program has gone; the second
  // begins afresh, with no fault on record and the whole budget.
  void stop();
  void restart(Command command);

  // For good, and without waiting: stop() still waits for the program.
  void close();

 private:
  void respawn();

  // Its session owns the Translator alone, and shares the target with it for each translation
  // that it starts, whose thread may outlive them both.
  const std::shared_ptr<InjectTarget> target_;
  std::mutex mutex_;  // Guards all but note_input's look at the translation.
  Command command_;
  // If it does not run, it faulted or was closed. Changed under the mutex.
  std::atomic<std::shared_ptr<Translation>> translation_;
  bool is_closed_ = false;
};

}  // namespace kiv::broker
