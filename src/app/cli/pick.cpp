#include "app/cli/pick.h"

#include "app/cli/endpoint/bring_up.h"
#include "app/cli/endpoint/rest.h"
#include "app/cli/output.h"
#include "app/cli/rc.h"
#include "app/picker/actions.h"
#include "app/picker/run.h"
#include "core/adapter/profiles.h"
#include "core/home/info.h"
#include "core/home/perch.h"

namespace kiv::cli {
namespace {

// A session resumes under the adapter that it ran with, which becomes the endpoint's again. The
// text of a failure is a whole verdict line.
Result<> restore_adapter(const Home& home, const std::string& id, const std::string& recorded) {
  const auto name = PerchName::parse(id);
  const auto info = name ? home::read_info(home::Perch(home, *name)) : std::nullopt;
  if (info && info->adapter == recorded) return {};
  if (const auto found = adapter::resolve_option(home, recorded); !found) {
    return fail(
        "RESUME_ADAPTER_UNREGISTERED:{}: the recorded session adapter '{}' is not an active "
        "registered adapter on this node ({}; kiv adapter add)",
        id, recorded, found.error());
  }
  const Result<> stamped = picker::write_adapter_change(home, id, recorded);
  if (!stamped) return fail("RESUME_ADAPTER_STAMP_FAIL:{}: {}", id, stamped.error());
  return {};
}

int bring_up(const Home& home, const picker::Run& run) {
  if (run.resume_adapter) {
    const Result<> restored = restore_adapter(home, run.id, *run.resume_adapter);
    if (!restored) return failed("{}", restored.error());
  }
  return cmd_endpoint_run(home, {.id = run.id,
                                 .adapter = run.adapter,
                                 .resume = run.resume_session,
                                 .cwd = run.workdir,
                                 .attach = run.attach,
                                 .subnet = run.anchor_subnet});
}

}  // namespace

int cmd_pick(const Home& home) {
  const Result<picker::Outcome> outcome = picker::run(home);
  if (!outcome) {
    os::report("{}", outcome.error());  // The terminal may be gone.
    return 1;
  }
  if (const auto* const run = std::get_if<picker::Run>(&*outcome)) return bring_up(home, *run);
  if (const auto* const attach = std::get_if<picker::Attach>(&*outcome)) {
    return attach_terminal(home, {.target = attach->target, .intent = attach->how});
  }
  if (const auto* const wake = std::get_if<picker::WakeRemote>(&*outcome)) {
    return cmd_endpoint_wake_remote(home, wake->id, wake->node);
  }
  return 0;
}

}  // namespace kiv::cli
