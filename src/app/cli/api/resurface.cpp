/*
 * Brings a new session up to date on two things: the shells that its endpoint has or could have,
 * and the notifications that are due again. The shell context goes into the perch's spool as a
 * message, while the notifications come from the notifier and may each start a command of the
 * adapter's manifest. Failures along the way are reported or passed over, and the caller gets no
 * result to act on.
 */
#include "app/cli/api/resurface.h"

#include "base/os/output.h"
#include "core/adapter/registry.h"
#include "core/home/perch.h"
#include "core/home/spool.h"
#include "core/mail/deliver.h"
#include "core/peer/snapshots.h"
#include "core/trust/node_key.h"
#include "service/notify/commands.h"
#include "service/notify/notifier.h"
#include "service/shell/discovery.h"

namespace kiv::cli::api {
namespace {

using notify::ResurfaceOutcome;

// Starts one command for each notification. A failed start is reported with its id, and the loop
// goes on to the next.
void run_notif_commands(const Home& home, const adapter::Manifest& manifest,
                        const std::vector<ResurfaceOutcome>& surfaced) {
  adapter::ManifestRuntime runtime{.home = home, .manifest = manifest};
  const auto record = adapter::load_record(home, manifest.adapter.name);
  // Only an active registration supplies the directory; otherwise the runtime keeps its default.
  if (record && record->active) runtime.adapter_dir = record->source_dir;

  for (const ResurfaceOutcome& outcome : surfaced) {
    if (const auto pid = notify::spawn_notif_command(runtime, outcome.row)) {
      os::report("NOTIF_COMMAND:{} pid={}", outcome.row.notif_id, *pid);
    } else {
      os::report("NOTIF_COMMAND_FAIL:{}: {}", outcome.row.notif_id, pid.error());
    }
  }
}

// What shells the endpoint has and could have, for its new session. An adapter that complies
// with the output markers gets the context some other way.
void offer_shell_context(const Home& home, const PerchName& id,
                         const std::optional<adapter::Manifest>& manifest) {
  const auto adapters = adapter::registered(home);
  const auto node = trust::load_or_create_node_key(home);
  // Without a node key there is no id to tell this node from the others, so the search leaves out
  // the registry snapshots.
  const shell::ShellDiscovery found =
      node ? shell::discover_across(home, id, adapters, peer::load_registry_snapshots(home),
                                    node->node_id())
           : shell::discover(home, id, adapters);
  const auto context = shell::render_context(id, found);
  if (!context || (manifest && manifest->io && manifest->io->compliance)) return;
  const std::string body = mail::prepare_body(*context);
  // Nothing is spooled for an endpoint without a perch, or for a body that is empty once prepared.
  if (body.empty() || !mail::perch_exists(home, id)) return;
  std::ignore = home::spool_message(home::Perch(home, id), "kiv-shells", body,
                                    {.window = home::DeliveryWindow::active_only});
}

}  // namespace

void resurface_notifs_with(const Home& home, const PerchName& id,
                           const std::optional<adapter::Manifest>& manifest) {
  // Comes first so that a notifier that does not open, or has nothing due, cannot cost the session
  // its shell context.
  offer_shell_context(home, id, manifest);
  auto notifier = notify::Notifier::open(home);
  if (!notifier) return;
  auto outcomes = notifier->resurface_at_boundary(id);
  if (!outcomes) {
    os::report("NOTIF_RESURFACE_SKIP:{}: {}", id, outcomes.error());
    return;
  }
  // The count and the commands below must cover only what was really shown: of three outcomes with
  // one surfaced, the report ends in `:1` and one command may run.
  std::erase_if(*outcomes, [](const ResurfaceOutcome& outcome) {
    return outcome.kind != ResurfaceOutcome::Kind::surfaced;
  });
  if (outcomes->empty()) return;
  os::report("NOTIFS_RESURFACED:{}:{}", id, outcomes->size());
  // Without a manifest, or without its notif setting, the report above is all that happens.
  if (manifest && manifest->session.notif) run_notif_commands(home, *manifest, *outcomes);
}

}  // namespace kiv::cli::api
