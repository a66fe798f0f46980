// One run of a session's translation program: the process, the messages that wait for it, and the
// thread that types them.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/os/channel.h"
#include "base/os/poll.h"
#include "base/os/stop_flag.h"
#include "core/home/markers.h"
#include "service/broker/inject_target.h"
#include "service/broker/translation_child.h"

namespace kiv::broker {

// For any number of threads. It runs until a fault or close(), and then puts every message that
// still waits back into the spool, in order.
class Translation {
 public:
  // Null, with a report, when the program cannot be started.
  static std::shared_ptr<Translation> build(const std::vector<std::string>& argv,
                                            std::shared_ptr<InjectTarget> target);

  // Whether it took charge of the message. Never waits.
  bool offer(SessionLetter letter);
  void note_input() { child_->note_input(); }
  bool is_running() const { return !letters_.closed(); }

  // A message that is being typed is finished first.
  void close();
  // Until the program has gone and the spool has what was left.
  void wait_ended() const { ended_.sleep(os::Deadline::never()); }

 private:
  Translation(std::shared_ptr<InjectTarget> target, std::unique_ptr<TranslationChild> child,
              os::Waker arrival);

  static Result<std::shared_ptr<Translation>> start(const std::vector<std::string>& argv,
                                                    std::shared_ptr<InjectTarget> target);
  void run_supervised();
  Result<> run_inject_worker();
  void pass_turn(const SessionLetter& letter, bool idle_when_typed, bool whole_lines_when_typed,
                 LeftLine left_line = LeftLine::none);
  enum class Hears { seen_too, report_only };
  // False where it saw that the input writer told nothing meanwhile.
  bool await_word(const std::optional<home::IdleLook>& look, os::Deadline deadline,
                  Hears hears) const;
  os::Duration answer_moment() const;
  std::optional<std::uint64_t> owed_report_made_at() const;
  void note_answer(os::Duration took);
  void wait_out_flushes() const;
  std::optional<InjectTarget::Seen> await_verdict(home::SpoolId row,
                                                  const InputWriter::Answer& answer,
                                                  const std::function<void()>& hear) const;

  const std::shared_ptr<InjectTarget> target_;
  const std::unique_ptr<TranslationChild> child_;
  os::Channel<SessionLetter> letters_{4096};
  const os::Waker arrival_;
  std::optional<SessionLetter> in_hand_;  // The worker's: the message that it is typing.
  // The worker's look for the program's reports, made once: its watch is held only while a turn
  // is being passed, so that the watches open at once are those of the turns being passed.
  std::optional<home::IdleLook> idle_look_;
  // The worker's, of how the program answers a message with a busy report: whether it does, how
  // long its last few answers took, and since when one is owed for a message whose moment passed
  // without it (its report may yet come, and then answers that message, not the next).
  bool answers_busy_ = false;
  bool answers_none_ = false;  // A message's moment has passed without a report, and none came.
  // The oldest is replaced first, so that a stall of the machine lengthens the moments of the next
  // few messages, not those of every message after.
  std::array<os::Duration, 8> recent_answers_{};
  std::size_t next_answer_ = 0;
  // When the last keys of the message whose report is owed were written, and the time after which
  // a busy report is that one: none made before it can be.
  std::optional<std::uint64_t> answer_owed_since_ms_;
  std::uint64_t owed_report_after_ms_ = 0;
  os::StopFlag ended_;
};

}  // namespace kiv::broker
