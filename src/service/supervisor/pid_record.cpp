#include "service/supervisor/pid_record.h"

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "base/text/trim.h"

namespace kiv::supervisor {
namespace {

constexpr std::chrono::milliseconds exit_check_interval{25};

// What is not known is empty.
struct ParkedIdentity {
  os::Pid pid = 0;
  std::string image;
  std::string boot;
  std::string started_at;

  bool has_birth() const { return !boot.empty() && !started_at.empty(); }
};

ParkedIdentity identify(os::Pid pid) {
  const auto started_at = os::process_started_at(pid);
  return {.pid = pid,
          .image = os::exe_path(pid).value_or("").native(),
          .boot = os::boot_id().value_or(""),
          .started_at = started_at ? fmt::to_string(*started_at) : ""};
}

std::optional<ParkedIdentity> read_parked_identity(const ServiceDir& dir) {
  const std::string content = os::read_file(dir.pid_file()).value_or("");
  text::Pieces lines = text::lines(content);
  lines.resize(4);
  const auto line = [&](std::size_t index) { return std::string(text::trim(lines[index])); };
  const auto pid = text::parse_unsigned<os::Pid>(line(0));
  if (!pid) return std::nullopt;
  return ParkedIdentity{*pid, line(1), line(2), line(3)};
}

enum class Holder { nobody, the_service, another, unknown };

// Who has the recorded pid now. The birth decides, because an image proves little either way: all
// scripts share their interpreter's, and a launcher changes its own with exec.
Holder holder_of(const ParkedIdentity& parked) {
  if (os::provably_gone(parked.pid)) return Holder::nobody;
  const ParkedIdentity now = identify(parked.pid);
  if (parked.has_birth() && now.has_birth()) {
    const bool same = parked.boot == now.boot && parked.started_at == now.started_at;
    return same ? Holder::the_service : Holder::another;
  }
  if (parked.image.empty() || now.image.empty()) return Holder::unknown;
  return Path(parked.image) == Path(now.image) ? Holder::unknown : Holder::another;
}

// It is no child of ours, so there is nothing to wait on.
bool wait_for_exit(const ParkedIdentity& parked, os::Deadline deadline) {
  for (;; os::sleep_for(exit_check_interval)) {
    const Holder holder = holder_of(parked);
    if (holder == Holder::nobody || holder == Holder::another) return true;
    if (deadline.passed()) return false;
  }
}

std::unexpected<Error> not_cleared(std::string_view reason, os::Pid pid) {
  return fail("orphan sweep did not clear the option ({}({})) — not starting a second instance",
              reason, pid);
}

Result<> reap(const ParkedIdentity& orphan, std::string_view option, os::Duration kill_wait) {
  os::kill_pid_group(orphan.pid);
  if (!wait_for_exit(orphan, kill_wait)) {
    os::report(
        "SERVICE_ORPHAN_KILL_FAILED:{}: pid {} still alive after the kill — refusing to start a "
        "second instance on top of it",
        option, orphan.pid);
    return not_cleared("KillFailed", orphan.pid);
  }
  os::report("SERVICE_ORPHAN_REAPED:{}: pid {} (path-verified)", option, orphan.pid);
  return {};
}

}  // namespace

void record_pid(const ServiceDir& dir, os::Pid pid) {
  const ParkedIdentity it = identify(pid);
  std::ignore = os::atomic_write(
      dir.pid_file(), fmt::format("{}\n{}\n{}\n{}\n", pid, it.image, it.boot, it.started_at));
}

void forget_pid(const ServiceDir& dir) { std::ignore = os::remove_file(dir.pid_file()); }

bool wait_for_recorded_exit(const ServiceDir& dir, os::Deadline deadline) {
  const auto parked = read_parked_identity(dir);
  return !parked || wait_for_exit(*parked, deadline);
}

Result<> sweep_orphan(const ServiceDir& dir, std::string_view option, os::Duration kill_wait) {
  const auto parked = read_parked_identity(dir);
  if (!parked) return {};
  const Holder holder = holder_of(*parked);
  // The record of one that outlives the kill stays, for the next sweep.
  if (holder == Holder::the_service) KIV_TRY(reap(*parked, option, kill_wait));
  forget_pid(dir);
  if (holder == Holder::another) {
    os::report(
        "SERVICE_ORPHAN_RECYCLED:{}: pid {} is alive but runs a different image — the pid was "
        "reissued; nothing killed",
        option, parked->pid);
  } else if (holder == Holder::unknown) {
    os::report(
        "SERVICE_ORPHAN_UNVERIFIABLE:{}: pid {} is alive but its image path could not be verified "
        "— reported, NOT killed",
        option, parked->pid);
    return not_cleared("Unverifiable", parked->pid);
  }
  return {};
}

}  // namespace kiv::supervisor
