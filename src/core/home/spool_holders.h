// How a spool's rows are held: the marks that a holder leaves on them, this process as a holder,
// and what becomes of the rows of one that has ended: put back here, or settled as its session
// took them (settle_taken_after_holder, which spool.h declares). For the spool's own files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/text/result.h"
#include "core/home/perch.h"

namespace kiv::sqlite {
class Database;
}

namespace kiv::home {

// in_doubt holds four marks. 1: its holder is handing it over in a step that may complete it, and
// a kill then cannot be told to have fallen before or after. 2, for good: a holder ended so, and
// the message was offered again; or gave it back so. A holder sets and clears only the first. 4:
// it was settled though what was handed over of it may have been thrown away unread. 8, beside
// 1 and only while it is held: the first was made with the row (HeldAs::marked), ahead of the
// keys, and the row cannot say whether any of them went; the first commit of its holder's that
// marks it, clears it or says that the keys went (confirm_mark) clears this one. Releases that
// know only the first two read every mark as doubt, and keep the third where they keep 2; builds
// that know no 8 read it as 1.
inline constexpr std::string_view doubt_cleared = "in_doubt = in_doubt & 2";
inline constexpr std::int64_t marked_ahead_of_keys = 1 | 8;
// Of a message that waits again: one that its holder had marked may have arrived, and keeps it;
// one settled as perhaps lost is to be handed over again.
inline constexpr std::string_view doubt_kept =
    "in_doubt = CASE WHEN in_doubt & 1 THEN 2 ELSE in_doubt & 2 END";

inline constexpr std::string_view released_columns =
    "delivered = 0, taken_leg = NULL, taken_sid = NULL, taken_pid = NULL, taken_at_ms = NULL, "
    "held_pid = NULL, held_started_at = NULL";

inline constexpr std::string_view held_here = "held_pid = ?2 AND held_started_at IS ?3";

// This process, as a holder of claims. A pid's start time never changes, so it is read once in
// each process (a child of fork is another).
struct Holder {
  std::int64_t pid = 0;
  std::optional<std::int64_t> started_at;
};

Holder this_holder();

// Puts back what processes that have ended held. What cannot be told gone stays held, and so does
// what a daemon was handing over with its last keys into a session that may still run: the start
// of the endpoint's next session judges what is left in that terminal (settle_taken_after_holder)
// before it is offered again.
Result<> release_orphaned_claims(sqlite::Database& spool, const Perch& perch);

}  // namespace kiv::home
