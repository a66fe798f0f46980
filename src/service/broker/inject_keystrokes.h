// What one attempt at a message types: its keys, gathered into the records that the session's
// input takes, and the interrupt ahead of its text, which waits for the program's answer. For the
// inject worker alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/clock.h"
#include "core/home/spool.h"
#include "service/broker/delivery_bytes.h"
#include "service/broker/echo_check.h"
#include "service/broker/idle_reports.h"
#include "service/broker/inject_target.h"
#include "service/broker/inject_worker.h"

namespace kiv::broker {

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
             bool answers_late, EchoCheck* echo);

  void press(std::string_view key);

  void write(std::string_view text);

  bool holds() const { return held_.has_value(); }

  // Before a pause, or when the program is slow to go on: what follows is not known.
  void flush() { send(true); }

  // At the commit: the message is settled once all of it has been written and read.
  void complete();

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
  void offer(std::string_view bytes, Piece piece);
  bool joins(std::string_view bytes, Piece piece) const;
  void send(bool may_complete, bool settles = false);
  void send_signal_lead(bool settles);
  void type_signal_lead(bool settles);
  bool woken_into_another_read(const std::string& call_at_interrupt) const;
  bool wake_with_a_key();
  bool write_lead(const std::string& keys);
  std::optional<os::Duration> await_prompt_made() const;
  bool await_answer(IdleReports& reports);
  void await_flush_after_answer() const;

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

}  // namespace kiv::broker
