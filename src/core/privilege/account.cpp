#include "core/privilege/account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "base/os/environment.h"
#include "base/os/fd.h"
#include "base/os/this_process.h"
#include "base/text/utf8.h"

namespace kiv::privilege {
namespace {

// Written before there is a second thread.
bool elevation_proven = false;

// `get` is getpwnam_r or getpwuid_r.
std::optional<SudoInvoker> look_up(auto get, auto key) {
  constexpr std::size_t largest_buffer = 1 << 20;
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096, '\0');
  passwd entry{};
  passwd* found = nullptr;
  while (get(key, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < largest_buffer) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || entry.pw_uid == 0) return std::nullopt;

  SudoInvoker account{.user = entry.pw_name, .uid = entry.pw_uid, .gid = entry.pw_gid};
  if (entry.pw_dir != nullptr && *entry.pw_dir != '\0') {
    account.home = text::utf8_lossy(entry.pw_dir);
  }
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
  if (name.empty() || name.contains('\0')) return std::nullopt;
  const std::string terminated(name);
  auto account = look_up(::getpwnam_r, terminated.c_str());
  if (account) account->user = terminated;
  return account;
}

std::optional<SudoInvoker> user_by_id(uid_t uid) { return look_up(::getpwuid_r, uid); }

bool is_elevated() { return elevation_proven || os::is_root(); }

}  // namespace kiv::privilege
