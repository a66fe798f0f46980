// Types messages into a session, in the keystrokes that its translation program gives for them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "service/broker/inject_target.h"
#include "service/broker/translation_child.h"

namespace kiv::broker {

// For one thread and the life of one program. It never waits for room in the input queue.
class InjectWorker {
 public:
  InjectWorker(InjectTarget& target, TranslationChild& child) : target_(target), child_(child) {}

  // The message is typed, or goes back into the spool, or is reported as a dead letter. A failure
  // is a fault of the program, which is of no more use.
  Result<> deliver(const SessionLetter& letter);

 private:
  enum class Ending {
    committed,
    echo_missed,
    thrown_away,  // Back in the spool, to be typed again.
    input_refused,
    deadline,
    disconnected,
    write_failed
  };
  class Keystrokes;

  Ending attempt(const SessionLetter& letter);
  Ending follow_commands(Keystrokes& keystrokes);
  bool settle() const;
  bool echoes(std::string_view head, std::uint64_t from_seq, const SessionLetter& letter) const;
  void note_delivered(const std::string& envelope);
  Result<> note_commit_miss(const SessionLetter& letter);

  InjectTarget& target_;
  TranslationChild& child_;
  bool never_quiet_ = false;  // This terminal's output never stops, so it is not waited for.
  std::uint32_t miss_strikes_ = 0;
  std::set<ByteArray<32>> respooled_;  // Digests of the messages that have missed a commit.
};

}  // namespace kiv::broker
