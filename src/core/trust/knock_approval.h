// Approving a knock that waits here: the rules that it grants are written to the access store, the
// knock is marked, and the way back that the knocker armed is opened. The knock store is locked
// first and the access store second, as everyone who changes both does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text/result.h"
#include "core/home/home.h"
#include "core/trust/access_store.h"
#include "core/trust/knock.h"
#include "core/trust/knock_code.h"

namespace kiv::trust {

// What approving a knock asks of whoever approves it.
struct ApprovalForm {
  enum class Kind { ready, needs_admit_node, forbidden };
  Kind kind = Kind::ready;
  std::string node;  // Whose machine the grant would admit.
};
ApprovalForm approval_form(const AccessStore& store, const Knock& knock, const Surfaces& granted,
                           bool authority);

struct KnockApproval {
  std::string id;
  // Less than the knock asked for; none grants what it asked.
  std::optional<Surfaces> surfaces;
  bool authority = false;   // The engine room's, which may widen an endpoint to a machine.
  bool admit_node = false;  // The approver accepts that the grant admits the knocker's machine.
  std::uint64_t now_ms = 0;
};

struct Approved {
  Knock knock;
  ApproveOutcome outcome;
  std::string reason;    // Why what stays pending was not granted.
  bool two_way = false;  // The knocker's own side, on this node, was opened.

  bool granted_any() const { return outcome.classify() != ApproveOutcome::Kind::not_approved; }
};

// Where it stopped. Until the access store is saved nothing is written; a knock store that cannot
// be saved after it leaves the grant standing and the knock pending.
enum class ApprovalFault {
  knocks_unreadable,
  not_answerable,
  not_requested,  // The text names the surface, or ALL.
  access_unreadable,
  access_unsaved,
  knock_unsaved,
};

Result<Approved, ErrorOf<ApprovalFault>> approve_knock(const Home& home,
                                                       const KnockApproval& approval);

}  // namespace kiv::trust
