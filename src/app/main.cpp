// Every kiv process starts here: a command, the daemon and the brain alike.

#include <string>
#include <vector>

#include "app/cli/run.h"
#include "base/os/output.h"
#include "base/os/this_process.h"
#include "base/os/thread.h"
#include "core/privilege/target_user.h"

namespace kiv {
namespace {

constexpr std::size_t command_stack_bytes = 16 << 20;

std::string_view why(privilege::ActingBasis basis) {
  switch (basis) {
    using enum privilege::ActingBasis;
    case sudo: return "the account that SUDO_UID names";
    case pkexec: return "the account that PKEXEC_UID names";
    case default_user: return "the machine's default user";
    case elected: return "the account elected just now";
  }
  return "";
}

// Whose state and daemon this run changes, and why, is said on every elevated run, since a root
// shell does not show it.
Result<> give_up_root(cli::Words words) {
  if (!os::is_root() || cli::keeps_root(words)) return {};
  const auto target = KIV_TRY(privilege::daemon_target_user());
  if (!target) return {};
  const privilege::SudoInvoker& account = target->account;
  KIV_TRY(account.drop_in_process());
  os::report(
      "ACTING_FOR:{} (uid {}), {} — this root run works on that account's state home and daemon",
      account.user.value_or("?"), account.uid, why(target->basis));
  return {};
}

// The command ends the process itself, whatever other threads it has started. So this returns only
// after a fault, which has been reported. Where the limit lets the main thread's stack grow far
// enough, the command runs there: handing it to another thread costs a wake-up by the scheduler,
// which on a busy machine doubled the time of a run, and hooks run kiv several times a turn.
void run_on_sized_stack(cli::Words words) {
  const auto command = [words] { os::exit_process(cli::run(words)); };
  if (os::allow_main_stack(command_stack_bytes)) {
    os::report("thread 'main' failed: {}", os::catch_fault(command).error());
    return;
  }
  auto thread = os::Thread::start("kiv-cli", command, {.stack_bytes = command_stack_bytes});
  if (thread) {
    thread->join();
    return;
  }
  os::eprintln("CLI_STACK_FALLBACK: {} — running on the main thread's smaller stack",
               thread.error());
  os::report("thread 'main' failed: {}", os::catch_fault(command).error());
}

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  using namespace kiv;

  os::init_process();
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const Result<> named = privilege::sudo_names_one_account(); !named) {
    os::report("SUDO_ACCOUNTS_DIFFER: {} — kiv runs for neither of them, nor as root",
               named.error());
    os::exit_process(1);
  }
  if (const Result<> dropped = give_up_root(words); !dropped) {
    os::report("DEELEVATE_FAIL: {} — refusing to run elevated over a user universe",
               dropped.error());
    os::exit_process(1);
  }
  run_on_sized_stack(words);
  os::exit_process(os::fault_status);
}
