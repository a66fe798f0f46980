// A session as those who type messages into it see it. It outlasts their translation programs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/path.h"
#include "base/os/poll.h"
#include "core/home/perch.h"
#include "core/home/settling_spool.h"
#include "core/home/spool.h"
#include "service/broker/inject_floor.h"
#include "service/broker/inject_tuning.h"
#include "service/broker/input_writer.h"
#include "service/broker/output_log.h"
#include "service/broker/person_waits.h"

namespace kiv::broker {

// A message on its way into the session. Its row in the spool, if it has one, is claimed by this
// process until it has been typed, so that it waits again should the process end first.
struct SessionLetter {
  std::optional<home::SpoolId> row;
  std::string envelope;
  // Typed only while the endpoint is idle when its turn comes: one that has reported busy since
  // the message was taken has it put back into the spool, for its next idle report.
  bool idle_only = false;
  // It took the session's turn (InjectTarget::take_turn), which is given back once it is done.
  bool has_turn = false;
  // Of one that has the turn: the program still owed its busy report on the message before, and
  // the first report after these keys may be that one.
  bool behind_an_owed_report = false;
  // Of one that has the turn: the program has said that it is busy before, and may say so of
  // these keys.
  bool says_when_busy = false;
  // Of one that has the turn: the program never has, and has let a message's moment pass without
  // a word.
  bool says_nothing = false;
};

// Shared by the session, its Translator and each translation program's thread, which may run on
// after the session has ended, until it finds the writer closed. It holds shares of the session's
// writer and log for them.
struct InjectTarget {
  InjectTarget(std::string endpoint, std::optional<home::Perch> perch,
               std::shared_ptr<InputWriter> input, std::shared_ptr<const OutputLog> log);

  const std::string endpoint;
  const std::optional<home::Perch> perch;
  // The perch's idle marker, looked for at each message: its path is made once.
  const std::optional<Path> idle_marker;
  const std::shared_ptr<InputWriter> input;
  const std::shared_ptr<const OutputLog> log;
  const InjectTuning tuning = InjectTuning::from_env();
  InjectFloor floor{endpoint, *input, log.get()};
  PersonWaits person_waits{endpoint, perch};
  std::atomic<std::uint32_t> respawn_attempts = 0;  // Since the last delivery.

  // One message at a time is typed while the program is idle: the next only once the program has
  // taken the last and is idle again by its own account. Whoever takes the turn hands its message
  // to the translation; a native one, typed mid-turn, takes none. False when it is taken.
  bool take_turn() {
    if (turn_taken_.exchange(true)) return false;
    put_backs_at_turn_ = settling->put_backs.load();
    return true;
  }
  void give_back_turn() { turn_taken_ = false; }
  bool turn_taken() const { return turn_taken_; }
  // Whether the program has said that it is idle; never, without a perch.
  bool is_idle() const;
  // Offers what waits in the spool to be typed, as an idle report does. Set before the first
  // translation starts, and called on its thread.
  std::function<void()> offer_waiting;
  enum class Seen { read, thrown_away, given_up, unread };
  // Until what became of the message is known, its turn has passed (`gives_up` says so), or the
  // session has ended. Between looks it calls `wait`, which returns once `told_fd()` is readable,
  // or sooner, false where it saw that nothing was told meanwhile. Forgets what it was told. Unless
  // `heeds_read` says so at a look, neither that the keys were read nor that the last of them were
  // written makes `told_fd()` readable: a message thrown away or given up always does. At each
  // look, the row of a message kept marked with it whose keys have waited unsettled for a while
  // is told that they went (Settling::keys_went_ahead).
  std::optional<Seen> await_seen(home::SpoolId row, const std::function<bool()>& gives_up,
                                 const std::function<bool()>& wait,
                                 const std::function<bool()>& heeds_read) const;
  // Readable once something has been told since the last look of await_seen(). None where it
  // could not be made: the waiter then looks every few milliseconds.
  std::optional<os::FdRef> told_fd() const;
  // The answer that the program owes for the message, once typed in its turn; forgets it.
  std::shared_ptr<InputWriter::Answer> take_answer(home::SpoolId row) const;
  // Whether the program has thrown the message away, and it is back in the spool or given up.
  // Forgets nothing.
  bool was_thrown_away(home::SpoolId row) const;
  // What the writer has told of the message since it was last typed, if anything. Forgets nothing.
  std::optional<Seen> told_of(home::SpoolId row) const;
  // Whether the writer waits for the program's word on the message before it tells what became
  // of it: the word is heard by the holder of its turn.
  bool awaits_word(home::SpoolId row) const;
  // The message found no room in the terminal when it was last offered, and the log has said
  // so: each offering after that, until it is written, tells nothing new.
  bool waits_for_room(home::SpoolId row) const;
  // Settling is what stands between a message typed and one typed again after a kill, so the spool
  // stays open for it. Shared with the hand-overs that the input writer may still hold.
  struct Settling {
    std::mutex mutex;
    std::optional<home::SettlingSpool> spool;
    // How often the program has thrown each message away unread, and those to put back in the
    // spool together.
    std::map<home::SpoolId, std::uint32_t> thrown_away;
    std::vector<home::SpoolId> to_type_again;
    // What became of the messages typed lately, for the thread that types them, which is told of
    // each, and woken. A message thrown away is told of once it is back in the spool.
    const std::optional<os::Waker> told = [] {
      auto made = os::Waker::create();
      return made ? std::optional(*std::move(made)) : std::nullopt;
    }();
    std::map<home::SpoolId, Seen> seen;
    // Whether the thread that types them waits to hear that keys were read, or written: each wake
    // that it does not wait for costs it a look.
    std::atomic<bool> heeds_read = true;
    // For a message typed in its turn: the program's word on whether it read it, which the
    // turn's holder gives (take_answer).
    std::map<home::SpoolId, std::shared_ptr<InputWriter::Answer>> answers;
    // The last message that found no room in the terminal, which the log has told of, until its
    // first keys are written.
    std::optional<home::SpoolId> waiting_for_room;
    // How many times thrown-away messages have been put back: a message whose turn began before
    // one may be behind them in the spool.
    std::atomic<std::uint64_t> put_backs = 0;
    // When the program last threw a message away once it had read what came before it: it was
    // setting its terminal up again after a line, and the message waits for its next idle report.
    std::atomic<std::uint64_t> thrown_behind_a_read_ms = 0;
    // A message given up after a cut, where the program may keep some of its keys on its line:
    // the next typed behind them, with nothing to clear them first, runs into them.
    std::optional<home::SpoolId> kept_on_line;
    // Rows kept marked in doubt from the start (home::HeldAs::marked) of which no key has been
    // written yet: until one is, the mark stands only for a kill. The first record written takes
    // it for its own, and whoever gives the message back or up before that, unmarked.
    std::set<home::SpoolId> marked_ahead;
    // Those of them whose keys have gone since, while their rows still say that the mark was made
    // ahead of them, and when the first went: a kill has the next daemon type them again even
    // where the program took them. Most are settled within a moment, and that settle says all;
    // the row of one that waits longer is told (await_seen).
    std::map<home::SpoolId, std::uint64_t> keys_went_ahead;
  };
  const std::shared_ptr<Settling> settling = std::make_shared<Settling>();

  // A new message that is typed at once was kept marked in doubt already (home::HeldAs::marked):
  // its typing commits no mark of its own. Said before it is handed on.
  void note_marked_ahead(home::SpoolId row) const;
  // Whether it was, with none of its keys written since; forgets it.
  bool take_marked_ahead(home::SpoolId row) const;
  // Puts a message that could not be typed back into the spool, or reports it lost.
  void respool(const SessionLetter& letter) const;
  // Before a message is typed: between its last key and its settling, a daemon that is killed has
  // it typed again, so nothing is left then that could be done beforehand.
  void prepare_settling(const SessionLetter& letter) const;
  // The message is given up for good, in doubt: as one that may have arrived where the keys
  // written of it may have been all of them, else as one that did not arrive whole. Which of the
  // two, as the log is to say; none where the row was not this daemon's to settle.
  std::optional<home::Doubt> give_up(const SessionLetter& letter) const;
  // The message was settled as read, though it went into a line that a person left, or may have,
  // and nothing ran it (`ran_nothing`): it stays settled, in doubt, as one that may not have come.
  void doubt_left_line(home::SpoolId row, bool ran_nothing) const;
  // Nothing of the message but the interrupt ahead of it was typed, for the program did not say
  // that it had acted on that: it waits again in its place, or, at its `last` chance, is given
  // up in doubt.
  void interrupt_unanswered(const SessionLetter& letter, bool last) const;
  // The rows of the spool say whether the keys written so far may be the whole message: a daemon
  // killed then leaves it in doubt, and it is typed again. Each record of a message tells, before
  // it is written, whether it may be the last (`may_complete`); the one after the commit settles
  // the message once the program has read its keys, or puts it back. None for a message with no
  // row.
  class Typing;
  std::shared_ptr<Typing> begin_typing(const SessionLetter& letter) const;
  // Its translation clears the program's line before it types the message's text: one cut short
  // by a flush is typed again whole.
  static void note_clears_line(const std::shared_ptr<Typing>& typing);
  // A record of keys ahead of the text that the terminal makes signals of, which may throw away
  // what the program has not read (`signal_lead`), waits as the first keys do, and the message's
  // keys are counted after it.
  static std::shared_ptr<RowStep> step(const std::shared_ptr<Typing>& typing, bool may_complete,
                                       bool settles, bool signal_lead = false);
  // For status views; none clears it. A failure is ignored.
  void stamp_translation_fault(std::optional<std::string_view> reason) const;

 private:
  // The row says that the keys of a message kept marked with it went (SettlingSpool::confirm_mark)
  // where they did a while ago and its settle has not come.
  void tell_keys_went(home::SpoolId row) const;

  std::atomic<bool> turn_taken_ = false;
  std::atomic<std::uint64_t> put_backs_at_turn_ = 0;  // Settling::put_backs when it was taken.
};

}  // namespace kiv::broker
