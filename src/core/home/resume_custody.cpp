/*
 * Keeps the pid and start time of a resuming process in its perch, and later judges from them
 * whether that process still runs. mint writes the record; read_custody loads it, has judge
 * compare it with the live process, and then removes or marks it. Reading therefore changes the
 * disk, and two reads in a row may answer differently.
 */
#include "core/home/resume_custody.h"

#include <tuple>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/file.h"

namespace kiv::home::resume_custody {
namespace {

// The start time tells the recorded process from a later one that was given the same pid.
struct ResumeCustody {
  os::Pid pid = 0;
  std::uint64_t started_at = 0;
  // Set once an unproven verdict has been given, so that the next one turns stale.
  bool deferred_unproven = false;
};

const json::Shape<ResumeCustody>& shape_of(json::For<ResumeCustody>) {
  static const json::Shape<ResumeCustody> shape{
      json::required("pid", &ResumeCustody::pid),
      json::required("started_at", &ResumeCustody::started_at),
      json::defaulted("deferred_unproven", &ResumeCustody::deferred_unproven),
  };
  return shape;
}

Path record_file(const Perch& perch) { return perch.dir() / "resume-custody.json"; }

Result<> write_record(const Perch& perch, const ResumeCustody& record) {
  return json::save_store(
      {.path = record_file(perch), .layout = json::Layout::compact, .durable = true}, record);
}

// Older versions kept the bare pid, which proves nothing.
void remove_pid_file(const Perch& perch) {
  std::ignore = os::remove_file(perch.dir() / "resume.pid");
}

Verdict judge(const ResumeCustody& record, const os::ProcessIdentity& identity) {
  using enum os::ProcessIdentity::State;
  const auto state = identity.given_start(record.started_at);
  if (state == present) return Verdict::in_flight;
  // An unknown process is unproven the first time. A process that is gone, or unknown again after
  // the mark, is stale.
  return state == unknown && !record.deferred_unproven ? Verdict::unproven : Verdict::stale;
}

}  // namespace

Result<> mint(const Perch& perch, os::Pid pid) {
  if (const auto started_at = os::process_started_at(pid)) {
    return write_record(perch, {pid, *started_at});
  }
  std::ignore = clear(perch);
  return {};
}

Custody read_custody(const Perch& perch, os::ProcessIdentity (*identify)(os::Pid)) {
  remove_pid_file(perch);
  const auto text = os::read_file(record_file(perch));
  // A failed read of whatever kind counts as no record, and leaves the verdict at none.
  if (!text) return {};

  auto record = json::read<ResumeCustody>(*text);
  const Custody custody = record ? Custody{judge(*record, identify(record->pid)), record->pid}
                                 : Custody{Verdict::stale};
  if (custody.verdict == Verdict::stale) {
    std::ignore = clear(perch);
  } else if (custody.verdict == Verdict::unproven) {
    // Only a record that parsed can be unproven, so the dereference holds here.
    record->deferred_unproven = true;
    std::ignore = write_record(perch, *record);
  }
  return custody;
}

// Asking uses up the single deferral: for a process that stays unknown, the first call gives true
// and the second false.
bool resume_in_flight(const Perch& perch) {
  const Verdict verdict = read_custody(perch).verdict;
  return verdict == Verdict::in_flight || verdict == Verdict::unproven;
}

Result<> clear(const Perch& perch) {
  remove_pid_file(perch);
  KIV_TRY(os::remove_file_if_present(record_file(perch)));
  return {};
}

}  // namespace kiv::home::resume_custody
