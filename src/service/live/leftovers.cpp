#include "service/live/leftovers.h"

#include <tuple>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "base/text/split.h"
#include "core/adapter/active_profiles.h"
#include "core/home/perch.h"
#include "service/live/hosted_liveness.h"
#include "service/live/lifecycle.h"

namespace kiv::live {
namespace {

// The program of the endpoint's [session.psyche_init].
std::optional<std::string> wrapper_name(const Home& home, Adapters adapters, const PerchName& id) {
  const auto info = home::read_info(home::Perch(home, id));
  if (!info || !is_live_agent(*info) || !info->adapter) return std::nullopt;
  const auto adapter = find_adapter(home, adapters, *info->adapter);
  if (!adapter || !adapter->manifest.session.psyche_init) return std::nullopt;
  const text::Pieces words = text::split_whitespace(adapter->manifest.session.psyche_init->command);
  if (words.empty() || !Path(words.front()).has_filename()) return std::nullopt;
  return adapter::normalize_basename(Path(words.front()).filename().native());
}

void sweep_psyche(const Home& home, const PerchName& id, std::string_view wrapper) {
  const PerchName psyche = psyche_id_of(id);
  const home::Perch perch(home, psyche);
  const auto pid = home::read_pid(perch);
  if (!pid || !os::is_process_alive(*pid)) return;

  const auto program = os::exe_basename(*pid);
  if (!program || adapter::normalize_basename(*program) != wrapper ||
      !os::process_cmdline(*pid).value_or("").contains(psyche.str())) {
    os::report(
        "LEGACY_PSYCHE_SWEEP_DECLINE:{} pid={}: no positive match (basename/cmdline did not "
        "confirm the `{}` legacy wrapper) — left running",
        id, *pid, psyche);
    return;
  }
  os::kill_pid_tree(*pid);
  std::ignore = os::remove_file(perch.info_file());
  std::ignore = os::remove_file(perch.ready_file());
  os::report(
      "LEGACY_PSYCHE_SWEEP_REAP:{} pid={}: reaped stranded legacy resident psyche + cleared its "
      "stale `{}` ready registration",
      id, *pid, psyche);
}

void move_aside_and_remove(const PerchName& id, const Path& dir) {
  Path aside = dir.native() + ".old";
  for (int n = 1; os::exists(aside); ++n) aside = fmt::format("{}.old-{}", dir, n);
  if (const auto moved = os::rename(dir, aside); !moved) {
    os::report("LIVE_BIN_GC_DECLINE:{}: {} (image-locked, left in place — retried next boot)", id,
               moved.error());
    return;
  }
  std::ignore = os::remove_tree(aside);
}

}  // namespace

void sweep_legacy_resident_psyches(const Home& home, Adapters adapters) {
  for (const PerchName& id : home::list_self_perch_ids(home)) {
    if (const auto wrapper = wrapper_name(home, adapters, id)) sweep_psyche(home, id, *wrapper);
  }
}

void gc_live_bin_dirs(const Home& home) {
  for (const PerchName& id : home::list_self_perch_ids(home)) {
    for (const Path& dir : home::list_subdirectories(home::Perch(home, id).dir())) {
      const std::string name = dir.filename();
      if (name.starts_with(".live-bin.old")) std::ignore = os::remove_tree(dir);
      if (name == ".live-bin" && !os::remove_tree(dir)) move_aside_and_remove(id, dir);
    }
  }
}

}  // namespace kiv::live
