#include "service/broker/echo_check.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

// How much of the text's beginning is looked for.
constexpr std::size_t echo_head_bytes = 24;
// How often the keys are looked at while the echo is awaited, and how long the echo of keys just
// read is given to come.
constexpr auto look_interval = 40ms;
// How long a message whose echo did not come waits at most to be told what became of its keys,
// and how often it looks.
constexpr auto unechoed_read_wait = 2s;
constexpr auto verdict_look = 5ms;

}  // namespace

EchoCheck::EchoCheck(const InjectTarget& target)
    : target_(target), watch_(*target.log, echo_head_bytes) {}

void EchoCheck::text(std::string_view text) {
  head_ += text.substr(0, echo_head_bytes - head_.size());
  watch_.seek(head_);
}

EchoCheck::Outcome EchoCheck::outcome(const SessionLetter& letter,
                                      const std::function<bool()>& stopping) const {
  if (head_.empty() || echoes(letter, stopping)) return Outcome::stands;
  return unechoed(letter, stopping);
}

// A terminal that shows nothing at all cannot be said to have lost anything. Keys that the program
// threw away never echo, and are typed again once back in the spool: their echo is not waited for
// once that is known, shown or not. The watch has seen each chunk since before the first key, so
// an echo that was shown counts however much the program printed after it, and a miss is of
// output in which the text never was.
bool EchoCheck::echoes(const SessionLetter& letter, const std::function<bool()>& stopping) const {
  if (target_.tuning.force_echo_miss) return false;
  using Seen = OutputLog::Watch::Seen;
  const os::Deadline deadline = target_.tuning.echo_window;
  while (true) {
    // Until the text is shown, and now and then to see whether the keys were thrown away.
    const Seen seen = watch_.await(std::min(deadline, os::Deadline(look_interval)));
    if (seen == Seen::text) return true;
    if (deadline.passed()) return seen == Seen::nothing;
    if (letter.row && target_.was_thrown_away(*letter.row)) return false;
    // What the writer tells of the keys decides for a translation that stops meanwhile.
    if (stopping()) return true;
  }
}

// Typed again, keys that the program has not read yet would reach it twice once it reads them: a
// message whose echo did not come is typed again only once the writer has told that the program
// read them, and so read them without showing them; a slow program shows them once it reads them,
// after the echo's window, and they count then. Told that they were thrown away, or are back in
// the spool for the session's end, they are typed again from there. One still untold when the
// wait ends is left to what the writer tells of it, as one whose echo is not checked; so is one
// whose verdict waits for the program's word, which its turn hears only once this returns, and
// one typed as the translation stops. A message without a row is told of by no verdict: it is
// typed again once all that was written has been read.
EchoCheck::Outcome EchoCheck::unechoed(const SessionLetter& letter,
                                       const std::function<bool()>& stopping) const {
  const os::Deadline until = unechoed_read_wait;
  const bool has_verdict = letter.row && target_.perch;
  const auto shown = [&](os::Deadline by) {
    if (!target_.tuning.force_echo_miss) return watch_.await(by) == OutputLog::Watch::Seen::text;
    os::sleep_for(by.remaining());
    return false;
  };
  // The echo of keys just read comes a moment after the read.
  const auto read_unshown = [&] {
    return shown(look_interval) ? Outcome::stands : Outcome::missed;
  };
  while (!stopping() && !until.passed()) {
    if (!has_verdict) {
      if (target_.input->await_judged(std::min(until, os::Deadline(look_interval)))) {
        return read_unshown();
      }
      if (shown(0s)) return Outcome::stands;
      continue;
    }
    // The writer tells just after it has judged the keys: a look at the input alone may come
    // between the two, and take keys thrown away for keys read.
    if (const std::optional<InjectTarget::Seen> seen = target_.told_of(*letter.row)) {
      return seen == InjectTarget::Seen::read ? read_unshown() : Outcome::thrown_away;
    }
    if (target_.awaits_word(*letter.row)) break;
    if (shown(std::min(until, os::Deadline(verdict_look)))) return Outcome::stands;
  }
  return Outcome::stands;
}

}  // namespace kiv::broker
