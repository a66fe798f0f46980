#include "core/privilege/account.h"

#include <grp.h>
#include <unistd.h>

#include "base/os/environment.h"
#include "base/os/fd.h"
#include "base/os/file.h"
#include "base/os/this_process.h"
#include "base/os/user.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "base/text/trim.h"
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

void adopt_environment(const SudoInvoker& account) {
  for (const char* name : {"SUDO_UID", "SUDO_GID", "SUDO_USER"}) os::unset_env(name);
  if (account.home) os::set_env("HOME", *account.home);
  if (!account.user) return;
  for (const char* name : {"USER", "LOGNAME"}) os::set_env(name, *account.user);
}

// The id that stands for those that this process's namespace leaves out, where root of the
// machine may be among them. The kernel's own settings belong to the machine's root, and show it
// under the id that it has here, through every namespace between: its own where each map takes it
// in, the overflow id where one leaves it out.
std::optional<uid_t> overflow_id() {
  constexpr const char* kernel_setting = "/proc/sys/kernel/overflowuid";
  const auto overflow = os::read_file(kernel_setting, 64);
  const auto setting = os::file_info(kernel_setting);
  const auto map = os::read_file("/proc/self/uid_map", 4096);
  if (!overflow || !setting || !map) return std::nullopt;
  const auto id = text::parse_unsigned<uid_t>(text::trim(*overflow));
  if (!id || !overflow_may_be_root(*map, *id, setting->owner)) return std::nullopt;
  return *id;
}

}  // namespace

Result<> SudoInvoker::drop_in_process() const {
  KIV_TRY(os::checked(::setgroups(0, nullptr)));
  KIV_TRY(os::checked(::setgid(gid)));
  KIV_TRY(os::checked(::setuid(uid)));
  adopt_environment(*this);
  elevation_proven = true;
  return {};
}

std::optional<SudoInvoker> user_by_name(std::string_view name) {
  auto account = unless_root(os::find_user(name));
  if (account) account->user = name;
  return account;
}

std::optional<SudoInvoker> user_by_id(uid_t uid) { return unless_root(os::find_user(uid)); }

bool is_elevated() { return elevation_proven || os::is_root(); }

bool may_become(uid_t uid) {
  const auto map = os::read_file("/proc/self/uid_map", 4096);
  return !map || maps_id(*map, uid);
}

bool maps_id(std::string_view uid_map, uid_t uid) {
  for (const std::string_view line : text::split(uid_map, "\n")) {
    const auto words = text::split_whitespace(line);
    if (words.size() != 3) continue;
    const auto first = text::parse_unsigned<std::uint64_t>(words[0]);
    const auto count = text::parse_unsigned<std::uint64_t>(words[2]);
    if (first && count && *first <= uid && uid - *first < *count) return true;
  }
  return false;
}

bool overflow_may_be_root(std::string_view uid_map, uid_t overflow, uid_t root_here) {
  // Where an account of this namespace's own has the id, it cannot be told from the ones it
  // stands for.
  return root_here == overflow && !maps_id(uid_map, overflow);
}

bool may_be_unmapped(uid_t uid) {
  static const std::optional<uid_t> overflow = overflow_id();  // A process keeps its namespace.
  return overflow == uid;
}

}  // namespace kiv::privilege
