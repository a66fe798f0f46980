// The spool: an endpoint's inbox for messages that were not handed over live.
//
// Any number of processes may use one spool at once, and each message is claimed by exactly one of
// them. Every call opens the database and closes it again, making it and the perch if need be
// (unless it says otherwise). Lists are in order of arrival, and leave out a row that is damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/file_lock.h"
#include "base/os/path.h"
#include "base/os/this_process.h"
#include "base/text/result.h"
#include "core/home/perch.h"

namespace kiv::home {

class LentDatabase;

// A message's place in its spool. Never reused.
using SpoolId = std::int64_t;

// When a message may reach its endpoint. Named "default", "active_only" and "idle_only".
enum class DeliveryWindow {
  anytime,
  active_only,  // Also called deferred: it waits until the endpoint is at work anyway.
  idle_only,
};
const json::Names<DeliveryWindow>& shape_of(json::For<DeliveryWindow>);

// One message as its spool keeps it. Every call that gives messages gives them whole, as their
// rows stand once the call is done: a claimed one is delivered, with its taker recorded.
struct SpooledMsg {
  SpoolId id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;  // In Unix seconds.
  // The "msg-id" and "reply-to" of a body that is an event.
  std::optional<std::string> short_id;
  std::optional<std::string> reply_to;
  bool delivered = false;
  // Who claimed it, as TakerAudit says; none for a message that waits or was only marked.
  std::optional<std::string> taken_leg;
  std::optional<std::string> taken_sid;
  std::optional<std::int64_t> taken_pid;
  std::optional<std::int64_t> taken_at_ms;
  // Its holder ended (or is) in the midst of handing it over: offered again, it may have arrived
  // twice.
  bool in_doubt = false;
  // In doubt the other way: what was handed over of it may have been thrown away unread, and it
  // was not handed over again, so it may never have arrived. Whoever sent it may send it again.
  bool may_not_have_arrived = false;
  // Claimed by a process that has not yet handed it over or given it back: delivered says only
  // that nobody else may take it.
  bool held = false;

  bool operator==(const SpooledMsg&) const = default;
};
// The audit's form: who took each message, without what it says.
const json::Shape<SpooledMsg>& shape_of(json::For<SpooledMsg>);

// ---- Putting messages in. A body that is not UTF-8 is refused.

struct SpoolOptions {
  DeliveryWindow window = DeliveryWindow::anytime;
  std::string_view channel = "any";
  bool ephemeral = false;  // It may be evaporated unread.
};

Result<> spool_message(const Perch& perch, std::string_view from, std::string_view body,
                       const SpoolOptions& options = {});
// For a copy of what is kept elsewhere too: of the undelivered rows from this sender, only the
// `keep` newest stay, this one among them.
Result<> spool_bounded(const Perch& perch, std::string_view from, std::string_view body,
                       std::size_t keep);

// For a message from another node, which may send it twice. False, with nothing spooled, when the
// operation was seen before. The operation is remembered only together with its message.
Result<bool> spool_wan_message(const Perch& perch, std::string_view from, std::string_view body,
                               std::string_view op_id);
// Remembers an operation that was delivered some other way. True when it is new. The mark does not
// wait for the disk: a copy of an operation comes only from the stream that the daemon still holds
// (a new brain reads it again from its start), and a power cut ends that stream with the daemon, so
// a mark that the cut loses has nothing left to stop. A message kept in the spool still waits.
Result<bool> wan_mark_seen(const Perch& perch, std::string_view op_id);
Result<bool> wan_seen(const Perch& perch, std::string_view op_id);

// An empty file that is written after each message is spooled: a hint for whoever watches the
// perch.
inline Path has_messages_file(const Perch& perch) { return perch.dir() / ".has-messages"; }

// ---- Claiming them. A claim takes the write lock only when there is something to take.

enum class TakerLeg { relay_backlog, hook_poll, idle_inject, native_inject, psyche };
const json::Names<TakerLeg>& shape_of(json::For<TakerLeg>);

// Who claimed a message. `{TakerLeg::hook_poll}` says: this process, now.
struct TakerAudit {
  TakerLeg leg;
  std::optional<std::string> sid = std::nullopt;
  std::optional<os::Pid> pid = os::own_pid();
  std::uint64_t at_ms = os::now_ms();
};

// Which of the waiting messages a claim takes, by their windows.
enum class ClaimWindows {
  all_but_active_only,  // What an endpoint gets when it falls idle, and a listener.
  anytime_only,         // What a hook takes in the midst of a turn.
  all_but_idle_only,    // The same, with what waited for the endpoint to be at work.
};

// Claims every waiting message of those windows, for good.
Result<std::vector<SpooledMsg>> claim(const Perch& perch, ClaimWindows windows,
                                      const TakerAudit& audit);
// The same, each one held by this process until it settles it (below).
Result<std::vector<SpooledMsg>> claim_held(const Perch& perch, ClaimWindows windows,
                                           const TakerAudit& audit);
// The oldest message of any window, for good and with no audit.
Result<std::optional<SpooledMsg>> claim_oldest(const Perch& perch);

// Both change all the rows or none, pass over unknown ids, and given no ids touch nothing.

// Puts back what was claimed but could not be handed over.
Result<> release_claims(const Perch& perch, std::span<const SpoolId> ids);
Result<> mark_delivered(const Perch& perch, std::span<const SpoolId> ids);

// ---- Holding a message while it is handed on.
//
// A held claim stays open until its holder settles it. Should the holder end first (its pid and
// start time tell), the message waits again: the next claim, count or look puts it back. One that
// the holder had marked in doubt (SettlingSpool::mark_in_doubt) waits again too, and its row says
// for good that it was in doubt: it may arrive twice, never not at all.
// The calls that name a holder act only on what this process holds.

// The oldest message after `after` that is not active_only, held by this process.
Result<std::optional<SpooledMsg>> claim_next_held(const Perch& perch, const TakerAudit& audit,
                                                  SpoolId after = 0);
// Keeps a message that this process will hand on, claimed by it from the start.
Result<SpoolId> hold_new_message(const Perch& perch, std::string_view from, std::string_view body,
                                 const TakerAudit& audit);
// This process takes over a claim that the process `holder` holds. False when that one no longer
// holds it.
Result<bool> take_over_claim(const Perch& perch, SpoolId id, os::Pid holder);
// The message was handed over, and stays delivered.
Result<> settle_held(const Perch& perch, std::span<const SpoolId> ids);
// The message waits again. One that was marked in doubt (SettlingSpool::mark_in_doubt) may have
// been handed over, and its row says so for good.
Result<> release_held(const Perch& perch, std::span<const SpoolId> ids);
// The message was never handed over, and its sender keeps it: it is deleted.
Result<> withdraw_held(const Perch& perch, SpoolId id);
// The messages that `holder`, which has ended, held marked in doubt: it had begun to write their
// last keys into a session. Where that session's terminal outlived the holder, and its program
// took every key that was left there, read or thrown away, none of them is to be typed again:
// each is settled, marked in doubt for good as one that may not have arrived. Gives how many. One
// that was marked with its row (HeldAs::marked), of which nothing says that any key went, waits
// again in doubt instead: it may arrive twice, never not at all. A holder that may still run has
// none settled, and a perch without a spool is left as it is.
Result<std::size_t> settle_taken_after_holder(const Perch& perch, os::Pid holder,
                                              std::uint64_t started_at);

// Held from a look at what waits to be typed into the endpoint's session until what was taken has
// been handed over, by every process that hands messages on to be typed: two drains of one spool
// then never interleave, and a new message goes behind those that wait. Fails with timed_out.
Result<os::FileLock> lock_typing_order(const Perch& perch, os::Deadline deadline);
// Whether a message that is not active_only waits ahead of that one, or at all.
Result<bool> waits_before(const Perch& perch, std::optional<SpoolId> before = std::nullopt);

// How a message kept to be typed at once is held as its row is made: claimed, or claimed and
// marked in doubt already (SettlingSpool::mark_in_doubt), for a holder that types it at once and
// would otherwise commit that mark on its own just before the keys that may complete it. The row
// says that it was marked so, ahead of its keys, until its holder commits a mark of its own, or
// settles or releases it. Until those keys go, the holder alone knows that nothing was handed
// over: a message it gives back untyped meanwhile goes as unmarked
// (SettlingSpool::release_unmarked). Should it end first, the message waits again in doubt, even
// where the session that it was typed into outlived its holder and took every key left in its
// terminal (settle_taken_after_holder), unless the holder told its row that the keys went
// (SettlingSpool::confirm_mark).
enum class HeldAs { claimed, marked };

// A connection to the spool, lent once for the calls that a message typed at once makes in a row:
// the look for messages that wait ahead of it, then its claimed row. Each call is the free one of
// its name. For one thread; give it back by ending it, before the message is handed on.
class SpoolInHand {
 public:
  static Result<SpoolInHand> lend(const Perch& perch);
  SpoolInHand(SpoolInHand&&) noexcept;
  SpoolInHand& operator=(SpoolInHand&&) noexcept;
  ~SpoolInHand();

  Result<bool> waits_before(std::optional<SpoolId> before = std::nullopt);
  Result<SpoolId> hold_new_message(std::string_view from, std::string_view body,
                                   const TakerAudit& audit);
  // The two in one transaction, for a new message that is typed only where none waits ahead of
  // it: its claimed row, or none where one waits.
  Result<std::optional<SpoolId>> hold_unless_one_waits(std::string_view from, std::string_view body,
                                                       const TakerAudit& audit,
                                                       HeldAs held = HeldAs::claimed);

 private:
  SpoolInHand(Perch perch, std::unique_ptr<LentDatabase> spool);

  Perch perch_;
  std::unique_ptr<LentDatabase> spool_;
};

// ---- Changing messages that still wait.

// False when no such message waits.
Result<bool> rewrite_body(const Perch& perch, SpoolId id, std::string_view body);
// Both give the number of messages deleted.
Result<std::size_t> drop_undelivered_from(const Perch& perch, std::string_view from);
Result<std::size_t> evaporate_ephemeral_non_deferred(const Perch& perch);

// Deletes the spool with the write-ahead log that it keeps beside it. A missing spool is no error.
Result<> remove_spool(const Perch& perch);

// ---- Looking without taking. The clock tells which of an older version's messages have expired.

// Whether a drain may find anything to hand over: a message that waits, or one that is held, whose
// holder may have ended. It only reads, and says so where the spool cannot be read, for the drain
// to tell what is wrong.
bool may_have_to_offer(const Perch& perch);

// The messages that wait, and how many.
Result<std::vector<SpooledMsg>> peek_all(const Perch& perch,
                                         const os::Clock& clock = os::system_clock());
Result<std::uint64_t> pending_count(const Perch& perch,
                                    const os::Clock& clock = os::system_clock());
Result<std::uint64_t> pending_count_non_deferred(const Perch& perch,
                                                 const os::Clock& clock = os::system_clock());
// Of the messages that are not active_only, those that wait and those that their holder has not
// handed over yet: all that are still to reach a session that takes messages.
Result<std::uint64_t> count_to_hand_over(const Perch& perch);

// Every message, delivered or not, once what processes that have ended held is given back. It takes
// a missing spool for an empty one, and creates nothing.
Result<std::vector<SpooledMsg>> audit_rows(const Perch& perch);

struct IdentityCensus {
  std::uint64_t rows = 0;
  std::uint64_t identified = 0;

  bool operator==(const IdentityCensus&) const = default;
};

// These two take a missing spool for an empty one, and create nothing. The first finds the message
// whose body is an event with this "msg-id"; the second counts those that have one.
Result<std::optional<SpooledMsg>> read_identified(const Perch& perch, std::string_view short_id);
Result<IdentityCensus> identity_census(const Perch& perch);
// Whether a message of this body that has no short id may have been kept at or after the moment
// given (Unix ms), by which alone it is told from an earlier one of the same words: a row is made
// in the moment's second and not taken before it. One of the same words that was made earlier in
// that second and still waits counts too. Takes a missing spool for an empty one, and creates
// nothing.
Result<bool> holds_unidentified_since(const Perch& perch, std::string_view body,
                                      std::uint64_t since_ms);

}  // namespace kiv::home
