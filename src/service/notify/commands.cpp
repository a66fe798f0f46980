#include "service/notify/commands.h"

#include <set>

#include "base/os/output.h"
#include "core/adapter/option.h"
#include "core/adapter/registry.h"
#include "core/home/shell_records.h"

namespace kiv::notify {
namespace {

adapter::KeyMap notif_keys(const mail::NotifRow& row) {
  return {{"notif_id", row.notif_id},
          {"notif_from", row.from_id},
          {"notif_subnet", row.subnet},
          {"notif_body", row.body}};
}

}  // namespace

adapter::RuntimeResult<os::Pid> spawn_notif_command(const adapter::ManifestRuntime& runtime,
                                                    const mail::NotifRow& row) {
  return KIV_TRY(runtime.spawn_session("notif", notif_keys(row))).pid();
}

std::size_t render_via_shell_notif_templates(const Home& home, const PerchName& owner,
                                             const mail::NotifRow& row) {
  std::set<std::string> in_use;
  for (const home::ShellInstance& shell : home::list_shells(home, owner)) {
    in_use.emplace(adapter::split_option(shell.info.adapter_name).adapter);
  }
  if (in_use.empty()) return 0;

  std::size_t started = 0;
  for (auto& [record, manifest] : adapter::registered(home)) {
    if (record.kind != adapter::AdapterKind::shell || !in_use.contains(record.name)) continue;
    if (!manifest.session.notif) continue;
    const adapter::ManifestRuntime runtime{
        .home = home, .manifest = std::move(manifest), .adapter_dir = record.source_dir};
    if (const auto pid = spawn_notif_command(runtime, row)) {
      ++started;
    } else {
      os::report("NOTIF_SHELL_RENDER_DROP:{}:{}: {}", row.notif_id, record.name, pid.error());
    }
  }
  return started;
}

}  // namespace kiv::notify
