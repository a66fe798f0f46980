// Whose kiv an elevated process is. State and daemon belong to one user, and root must not act on
// them as root. The first run through sudo elects that account for the machine.
#pragma once

#include <optional>

#include "base/os/path.h"
#include "core/privilege/account.h"

namespace kiv::privilege {

// Why a root process acts for its account.
enum class ActingBasis {
  sudo,          // SUDO_UID names the account that ran it.
  pkexec,        // PKEXEC_UID does.
  default_user,  // It names nobody, and the machine has elected this account.
  elected,       // Chosen by the election that this run held.
};

struct ActingFor {
  SudoInvoker account;
  ActingBasis basis;
};

// The account to drop to; none when the process is not root, or is root on nobody's behalf. An
// account that the environment names as the one that ran this process comes first, so that a
// root run acts for whoever asked for it; the machine's default user serves root runs that name
// nobody. May prompt on the terminal and write /etc/kiv-core/default-user, once, at the first
// run through sudo. Fails as sudo_names_one_account does, having asked and written nothing.
Result<std::optional<ActingFor>> daemon_target_user();

// The same decision, taking the process to be root, with the elected account kept in `record`.
Result<std::optional<ActingFor>> target_user_of_root(const Path& record);

// Fails, for a root process, where SUDO_USER names another account than SUDO_UID, or none: the
// error says which each names. Such a run must act for neither account, nor keep root. Asks
// nobody and writes nothing.
Result<> sudo_names_one_account();

// Whether a process of `uid` may stand for the user's daemon to a process that stays root: it is
// the account elected for the machine, or the one that sudo or pkexec ran this process for. None
// may where SUDO_USER and SUDO_UID disagree. Asks nobody and writes nothing.
bool root_acts_for(uid_t uid);
bool root_acts_for(uid_t uid, const Path& record);

}  // namespace kiv::privilege
