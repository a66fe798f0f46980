// Whose kiv an elevated process is. State and daemon belong to one user, and root must not act on
// them as root. The first run through sudo elects that account for the machine.
#pragma once

#include <optional>

#include "base/os/path.h"
#include "core/privilege/account.h"

namespace kiv::privilege {

// The account to drop to; none when the process is not root, or is root on nobody's behalf. May
// prompt on the terminal and write /etc/kiv-core/default-user.
std::optional<SudoInvoker> daemon_target_user();

// The same decision, taking the process to be root, with the elected account kept in `record`.
std::optional<SudoInvoker> target_user_of_root(const Path& record);

// Whether a process of `uid` may stand for the user's daemon to a process that stays root: it is
// the account elected for the machine, or the one that sudo or pkexec ran this process for. Asks
// nobody and writes nothing.
bool root_acts_for(uid_t uid);
bool root_acts_for(uid_t uid, const Path& record);

}  // namespace kiv::privilege
