// Types messages into a session, in the keystrokes that its translation program gives for them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "service/broker/inject_target.h"
#include "service/broker/translation_child.h"

namespace kiv::broker {

// For one thread and the life of one program. It never waits for room in the input queue, but
// waits for as long as a person has a line begun in the session: until they end it, let go of the
// session, or `stopping` says so when the floor is woken; and, once they have ended it, until the
// program has taken the key that ended it.
class InjectWorker {
 public:
  InjectWorker(InjectTarget& target, TranslationChild& child, std::function<bool()> stopping);

  // Whose the session's turn was: the message's, or a line's that a person handed the program
  // before the message could be typed, which goes back into the spool. Either has the program's
  // word waited for as its turn passes.
  enum class Turn { the_messages, a_persons_line };
  // The message is typed, or goes back into the spool, or is reported as a dead letter. A failure
  // is a fault of the program, which is of no more use. `idle`: whether the program's idle marker
  // was there as the message was taken up.
  Result<Turn> deliver(const SessionLetter& letter, bool idle);
  // Whether the message last delivered was typed after a person let go of the session with a
  // line begun, and whether a key ahead of its text ended that line.
  LeftLine typed_after_a_left_line() const;

 private:
  enum class Ending {
    committed,
    echo_missed,  // Its keys were read, and its text was not shown.
    thrown_away,  // Back in the spool, to be typed again.
    behind_a_persons_line,
    line_begun,  // A person began a line as the message was about to be typed.
    stopped,     // While it waited for a person's line.
    input_refused,
    interrupt_unanswered,  // Nothing was typed after its interrupt, which the program never took.
    went_busy,  // The program said that it was busy before the interrupt ahead of the text.
    deadline,
    disconnected,
    write_failed
  };
  class Keystrokes;

  enum class OutputWait { always, unless_never_quiet };
  Ending type_when_free(const SessionLetter& letter, OutputWait wait);
  enum class PersonsKeys { taken, line_begun, went_busy, stopped };
  PersonsKeys await_persons_keys_taken(const SessionLetter& letter);
  bool idle_reported_since(std::uint64_t since_ms) const;
  Ending attempt(const SessionLetter& letter);
  bool follows_a_persons_line(const SessionLetter& letter);
  std::optional<std::uint64_t> handed_lines(const SessionLetter& letter) const;
  Ending follow_commands(Keystrokes& keystrokes);
  // Whether the output went still; none once a person has begun a line.
  std::optional<bool> settle() const;
  void note_delivered(const std::string& envelope);
  Result<> note_commit_miss(const SessionLetter& letter);
  void note_interrupt_unanswered(const SessionLetter& letter);

  InjectTarget& target_;
  TranslationChild& child_;
  const std::function<bool()> stopping_;
  // Of the lines that a person has handed the program, how many have had their turn.
  std::uint64_t lines_answered_ = 0;
  bool never_quiet_ = false;  // This terminal's output never stops, so it is not waited for.
  // The person's last key that the program was seen to have taken, and the last line that they
  // handed it whose idle report was waited for.
  std::optional<os::Instant> keys_taken_at_;
  std::uint64_t hand_awaited_ = 0;
  std::uint32_t miss_strikes_ = 0;
  bool typed_uncommitted_ = false;  // The last attempt sent keys, and no commit came.
  // The message being delivered was typed after a person let go of a line that they had begun,
  // and a key ahead of its text ended that line.
  bool after_left_line_ = false;
  bool ended_left_line_ = false;
  std::set<ByteArray<32>> respooled_;  // Digests of the messages that have missed a commit.
  // How many times in a row each message's interrupt has gone unanswered.
  std::map<home::SpoolId, std::uint32_t> interrupts_unanswered_;
  // The message of the last attempt whose interrupt the program answered.
  std::optional<home::SpoolId> interrupt_answered_row_;
  // Of the last interrupt unanswered: how long the program was given, in milliseconds, and where it
  // was at the end.
  std::pair<std::uint64_t, std::string_view> unanswered_;
};

}  // namespace kiv::broker
