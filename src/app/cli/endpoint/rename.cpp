// kiv endpoint rename.
#include "app/endpoint/rename.h"

#include "app/cli/endpoint/help.h"
#include "app/cli/endpoint/verbs.h"
#include "core/trust/new_id.h"

namespace kiv::cli {
namespace {

int cmd_rename(const Invocation& call) {
  const auto new_id = EndpointId::parse(call.text("new_id"));
  if (!new_id) return misused("ERROR: invalid new id: {}", new_id.error());
  if (const auto refusal = trust::new_id_refusal(*new_id)) {
    return misused("ENDPOINT_RENAME_RESERVED_ID:{}: {}", *new_id, *refusal);
  }
  const auto old_id = checked_id(call.text("old_id"));
  if (!old_id) return 2;

  const auto perches = endpoint::rename_endpoint(call.home(), *old_id, *new_id);
  if (!perches) return failed("ERROR: {}", perches.error());
  if (perches->empty()) {
    return succeeded("renamed {} -> {} (context only; no perch)", *old_id, *new_id);
  }
  for (const PerchName& perch : *perches) os::println("RENAMED:{}", perch);
  return succeeded("renamed {} -> {} ({} perch(es))", *old_id, *new_id, perches->size());
}

}  // namespace

Command endpoint_rename_command() {
  return Command("rename", "Rename an endpoint's logical id across its on-disk state")
      .details(endpoint_help::rename)
      .positional("old_id", "The endpoint's current (bare) id")
      .positional("new_id", "The new (bare) id — charset-validated; `:`/`@` are reserved")
      .runs(cmd_rename);
}

}  // namespace kiv::cli
