#include "core/privilege/account.h"

#include <grp.h>
#include <unistd.h>

#include "base/os/environment.h"
#include "base/os/fd.h"
#include "base/os/this_process.h"
#include "base/os/user.h"
#include "base/text/utf8.h"

namespace kiv::privilege {
namespace {

// Written before there is a second thread.
bool elevation_proven = false;

std::optional<SudoInvoker> unless_root(const std::optional<os::User>& user) {
  if (!user || user->uid == 0) return std::nullopt;
  SudoInvoker account{.user = user->name, .uid = user->uid, .gid = user->gid};
  if (!user->home.empty()) account.home = text::utf8_lossy(user->home);
  return account;
}

std::vector<os::EnvEdit> environment_edits(const SudoInvoker& account) {
  std::vector<os::EnvEdit> edits{{"SUDO_UID"}, {"SUDO_GID"}, {"SUDO_USER"}};
  if (account.home) edits.push_back({"HOME", account.home});
  if (account.user) edits.insert(edits.end(), {{"USER", account.user}, {"LOGNAME", account.user}});
  return edits;
}

}  // namespace

Result<> SudoInvoker::drop_in_process() const {
  KIV_TRY(os::checked(::setgroups(0, nullptr)));
  KIV_TRY(os::checked(::setgid(gid)));
  KIV_TRY(os::checked(::setuid(uid)));
  for (const auto& [name, value] : environment_edits(*this)) {
    value ? os::set_env(name, *value) : os::unset_env(name);
  }
  elevation_proven = true;
  return {};
}

void SudoInvoker::stamp_env(os::Program& child) const {
  for (os::EnvEdit& edit : environment_edits(*this)) child.env.push_back(std::move(edit));
}

std::optional<SudoInvoker> user_by_name(std::string_view name) {
  auto account = unless_root(os::find_user(name));
  if (account) account->user = name;
  return account;
}

std::optional<SudoInvoker> user_by_id(uid_t uid) { return unless_root(os::find_user(uid)); }

bool is_elevated() { return elevation_proven || os::is_root(); }

}  // namespace kiv::privilege
