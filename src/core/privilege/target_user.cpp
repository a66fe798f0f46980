#include "core/privilege/target_user.h"

#include <unistd.h>

#include "base/os/atomic_write.h"
#include "base/os/environment.h"
#include "base/os/fd.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/prompt.h"
#include "base/os/this_process.h"
#include "base/os/user.h"
#include "base/text/number.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::privilege {
namespace {

// Root acts for none that it may not become.
std::optional<SudoInvoker> becomable(std::optional<SudoInvoker> account) {
  return account && may_become(account->uid) ? account : std::nullopt;
}

std::optional<SudoInvoker> recorded_user(const Path& record) {
  const auto name = os::read_file(record);
  if (!name || !text::is_valid_utf8(*name)) return std::nullopt;
  return becomable(user_by_name(text::trim(*name)));
}

std::optional<std::uint32_t> id_in_variable(std::string_view name) {
  const auto id = text::parse_unsigned<std::uint32_t>(os::env(name).value_or(""));
  return id ? std::optional(*id) : std::nullopt;
}

// The group that stands for one that cannot be told, as the kernel shows an unmapped one.
gid_t overflow_group() {
  const auto text = os::read_file("/proc/sys/kernel/overflowgid", 64);
  if (!text) return 65534;
  return text::parse_unsigned<gid_t>(text::trim(*text)).value_or(65534);
}

// An account as the password file names its id.
std::string account_of(uid_t uid) {
  const auto user = os::find_user(uid);
  if (!user) return fmt::format("uid {}, which no account has", uid);
  return fmt::format("{} (uid {})", text::utf8_lossy(user->name), uid);
}

// sudo sets SUDO_USER and SUDO_UID from one account, but the line that kiv prints for an
// administrator passes through the account's hands, which could put another account's name beside
// its own id, for the election to record as the machine's, or root's for the run to show. Where
// the two differ, nothing tells which of them asked: the run acts for neither, nor keeps root.
Result<> sudo_accounts_of_one() {
  const auto uid = id_in_variable("SUDO_UID");
  const auto name = os::env("SUDO_USER");
  if (!uid || !name || name->empty()) return {};
  const auto named = os::find_user(*name);
  if (named && named->uid == *uid) return {};
  return fail(ErrorKind::invalid_input, "SUDO_USER names {} and SUDO_UID {}",
              named ? account_of(named->uid) : "no account", account_of(*uid));
}

// SUDO_GID still tells a run through sudo from one that only names an account, but the group is
// the account's own from the password file: the line that kiv prints for an administrator passes
// through the account's hands, which could name root's group, or the disk's, in it. An account
// that the password file does not know, which sudo itself never names, has no group of its own: it
// gets the overflow group rather than one that the line chose. It is still dropped to: declining
// would leave the run as root, or hand it to the recorded account.
std::optional<SudoInvoker> sudo_invoker() {
  const auto uid = id_in_variable("SUDO_UID");
  if (!uid || *uid == 0 || !id_in_variable("SUDO_GID") || !may_become(*uid)) return std::nullopt;

  SudoInvoker invoker{.user = os::env("SUDO_USER"), .uid = *uid, .gid = overflow_group()};
  if (invoker.user && !text::is_valid_utf8(*invoker.user)) invoker.user.reset();
  if (const auto known = user_by_id(*uid)) {
    invoker.home = known->home;
    invoker.gid = known->gid;
  }
  return invoker;
}

std::optional<SudoInvoker> pkexec_invoker() {
  const auto uid = id_in_variable("PKEXEC_UID");
  return uid ? becomable(user_by_id(*uid)) : std::nullopt;
}

std::string ask_for_account(const std::string& suggested) {
  if (!os::is_terminal(STDIN_FILENO)) return suggested;
  const std::string answer = os::ask(fmt::format(
      "kiv: first elevated run — which account should the kiv daemon (and its state) run under? "
      "[{}]: ",
      suggested));
  return answer.empty() || !text::is_valid_utf8(answer) ? suggested : answer;
}

ActingFor elect(const SudoInvoker& invoker, const std::string& name, const Path& record) {
  const std::string choice = ask_for_account(name);
  const auto elected = user_by_name(choice);
  if (!elected) {
    os::report("ELECTION_UNKNOWN_USER:{} — using {} unelected", choice, name);
    return {invoker, ActingBasis::sudo};
  }
  if (const auto written = os::atomic_write(record, choice + '\n', {.create_parents = true})) {
    os::report("ELECTED_DEFAULT_USER:{} (recorded in {})", choice, record);
  } else {
    os::report("ELECTION_WRITE_FAIL:{}: {}", record, written.error());
  }
  return {*elected, ActingBasis::elected};
}

constexpr std::string_view default_user_record = "/etc/kiv-core/default-user";

}  // namespace

Result<std::optional<ActingFor>> daemon_target_user() {
  if (!os::is_root()) return std::nullopt;
  return target_user_of_root(default_user_record);
}

Result<> sudo_names_one_account() {
  if (!os::is_root()) return {};
  return sudo_accounts_of_one();
}

// The record does not outweigh an account that the environment names: the line that kiv prints
// for an administrator names the account that was refused, and a second user's sudo run is that
// user's, whoever the machine elected first.
Result<std::optional<ActingFor>> target_user_of_root(const Path& record) {
  KIV_TRY(sudo_accounts_of_one());
  if (const auto invoker = sudo_invoker()) {
    const bool named = invoker->user && !invoker->user->empty();
    if (named && !recorded_user(record)) return elect(*invoker, *invoker->user, record);
    return ActingFor{*invoker, ActingBasis::sudo};
  }
  if (auto invoker = pkexec_invoker()) return ActingFor{*std::move(invoker), ActingBasis::pkexec};
  if (auto recorded = recorded_user(record)) {
    return ActingFor{*std::move(recorded), ActingBasis::default_user};
  }
  return std::nullopt;
}

bool root_acts_for(uid_t uid) { return root_acts_for(uid, default_user_record); }

bool root_acts_for(uid_t uid, const Path& record) {
  if (!sudo_accounts_of_one()) return false;
  const auto is = [uid](const std::optional<SudoInvoker>& account) {
    return account && account->uid == uid;
  };
  return is(recorded_user(record)) || is(sudo_invoker()) || is(pkexec_invoker());
}

}  // namespace kiv::privilege
