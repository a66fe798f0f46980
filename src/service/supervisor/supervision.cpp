#include "service/supervisor/supervision.h"

#include <algorithm>

#include "base/os/file.h"
#include "base/os/output.h"
#include "core/adapter/identity_env.h"
#include "core/adapter/option.h"
#include "core/adapter/program.h"
#include "core/adapter/template_keys.h"
#include "link/ipc/detached_child.h"
#include "service/supervisor/pid_record.h"

namespace kiv::supervisor {
namespace {

struct Exit {
  int code;  // -1 after a signal.
  os::Duration ran;
};

Result<os::Program> program_of(const Home& home, const DeclaredService& service) {
  adapter::KeyMap keys;
  adapter::inject_adapter_keys(keys, service.adapter_dir,
                               std::string(adapter::split_option(service.option).adapter));
  const auto words = adapter::fill_template_tokens(service.table.command, keys);
  if (!words) return fail("{}", words.error());
  if (words->empty()) return fail("empty service command");

  os::Program program{
      .name = adapter::resolve_program_in_dir(words->front(), service.adapter_dir),
      .args = {words->begin() + 1, words->end()},
      .env = {{"KIV_SERVICE_OPTION", service.option},
              {"KIV_SERVICE_DIR", ServiceDir(home, service.option).path().native()},
              {"KIV_HOME", home.root().native()}},
  };
  if (const auto& own = os::executable_path()) program.env.push_back({"KIV_BIN", own->native()});
  adapter::withhold_identity(program);
  return program;
}

LatchEntry cannot_launch(std::string_view option, const Error& error) {
  os::report("SERVICE_STARTUP_FAULT:{}: {}", option, error);
  return {ServiceLatch::startup_fault, error.text};
}

class Supervision {
 public:
  Supervision(const Home& home, std::string_view option, const SupervisionTuning& tuning,
              const os::StopFlag& stop)
      : option_(option), dir_(home, option), tuning_(tuning), stop_(stop) {}

  LatchEntry run(const os::Program& program, const std::atomic<bool>& held) {
    while (!stop_.stopped()) {
      const auto exit = run_once(program);
      if (!exit) return cannot_launch(option_, exit.error());
      if (!*exit || stop_.stopped()) break;
      if (held) {
        os::report("SERVICE_QUIESCED:{}: cooperative exit (code {}) under hold", option_,
                   (*exit)->code);
        break;
      }
      if (auto latch = count_crash(**exit)) return *std::move(latch);
      back_off(**exit);
    }
    return {};
  }

 private:
  // None when the service did not exit by itself.
  Result<std::optional<Exit>> run_once(const os::Program& program) const {
    empty_capture();
    const os::Child child = KIV_TRY(with_context(
        "spawn " + program.name, ipc::spawn_detached_child(program, dir_.capture_file())));
    record_pid(dir_, child.pid());
    os::report("SERVICE_STARTED:{}: pid {} ({})", option_, child.pid(), program.name);

    const auto exit = watch(child);
    if (!exit) {
      os::report("SERVICE_OBSERVE_FAIL:{}: {} — stopping the child rather than supervising blind",
                 option_, exit.error());
    } else if (*exit) {
      forget_pid(dir_);
      return exit;
    }
    kill(child);
    return std::nullopt;
  }

  // None once stopped.
  Result<std::optional<Exit>> watch(const os::Child& child) const {
    const os::Instant started = os::now();
    const os::FdRef stopped = KIV_TRY(stop_.fd());
    os::Deadline start_up_ends = tuning_.startup_window;
    while (!os::first_readable({stopped, child.fd()}, start_up_ends)) {
      empty_capture();
      start_up_ends = os::Deadline::never();
    }
    if (stop_.stopped()) return std::nullopt;
    return Exit{KIV_TRY(child.wait()).code.value_or(-1), os::now() - started};
  }

  // The record of a process that outlives this stays, so that nobody takes the ground for clear.
  void kill(const os::Child& child) const {
    ipc::kill_tree(child);
    if (child.wait_for(tuning_.kill_wait).value_or(std::nullopt)) {
      forget_pid(dir_);
    } else {
      os::report("SERVICE_KILL_UNCONFIRMED:{}: pid {} did not read as exited after the kill",
                 option_, child.pid());
    }
  }

  std::optional<LatchEntry> count_crash(const Exit& exit) {
    ++crashes_;
    quick_exits_ = exit.ran < tuning_.startup_window ? quick_exits_ + 1 : 0;
    if (quick_exits_ >= tuning_.startup_fault_limit) return startup_fault(exit);
    if (crashes_ < tuning_.crash_limit) return std::nullopt;
    os::report(
        "SERVICE_GAVE_UP:{}: {} consecutive crash-exits (last code {}) — relaunch suppressed until "
        "the next daemon boot, re-registration or update-hold release",
        option_, crashes_, exit.code);
    return LatchEntry{ServiceLatch::gave_up};
  }

  LatchEntry startup_fault(const Exit& exit) const {
    auto tail = dir_.capture_tail();
    std::ignore = os::write_block(
        fmt::format("SERVICE_STARTUP_FAULT:{}: {} consecutive exits under {}ms (last code {}) — a "
                    "configuration fault, not a flap\n{}",
                    option_, quick_exits_, os::to_ms(tuning_.startup_window), exit.code,
                    tail.value_or("(the service wrote nothing to stdout or stderr)")));
    return {ServiceLatch::startup_fault, std::move(tail)};
  }

  void back_off(const Exit& exit) const {
    const int factor = 1 << std::min(crashes_ - 1, 20U);
    const os::Duration delay = std::min(tuning_.backoff_base * factor, tuning_.backoff_cap);
    os::report("SERVICE_EXIT:{}: code {} after {}ms (crash {}/{}, relaunch in {}ms)", option_,
               exit.code, os::to_ms(exit.ran), crashes_, tuning_.crash_limit, os::to_ms(delay));
    stop_.sleep(delay);
  }

  void empty_capture() const { std::ignore = os::write_file(dir_.capture_file(), ""); }

  const std::string_view option_;
  const ServiceDir dir_;
  const SupervisionTuning& tuning_;
  const os::StopFlag& stop_;
  unsigned crashes_ = 0;
  unsigned quick_exits_ = 0;
};

}  // namespace

LatchEntry supervise(const Home& home, const DeclaredService& service,
                     const SupervisionTuning& tuning, const os::StopFlag& stop,
                     const std::atomic<bool>& held) {
  const auto program = program_of(home, service);
  if (!program) return cannot_launch(service.option, program.error());
  return Supervision(home, service.option, tuning, stop).run(*program, held);
}

}  // namespace kiv::supervisor
