// kiv endpoint engine-room: the ceremony that binds the engine room to a subnet and an adapter.
#include "core/trust/engine_room.h"

#include <algorithm>

#include "app/cli/agent_ground.h"
#include "app/cli/endpoint/help.h"
#include "app/cli/endpoint/verbs.h"
#include "base/os/clock.h"
#include "core/adapter/registry.h"
#include "core/privilege/account.h"
#include "core/trust/subnet_store.h"

namespace kiv::cli {
namespace {

// Handles the ceremony that creates or resets the engine-room record. The handler runs a fixed row
// of refusals (agent session, unjoined subnet, unregistered adapter, missing elevation) and calls
// provision, the one step here that writes, after they have all passed. is_registered matches the
// whole name, so an argument with a `:profile` suffix passes only if a record bears exactly that
// name.
bool is_registered(const Home& home, std::string_view name) {
  return std::ranges::any_of(adapter::registered(home),
                             [&](const auto& adapter) { return adapter.record.name == name; });
}

// Turns the outcome into the message and exit status. The message follows what
// provision_engine_room reports, not what the handler saw earlier, and every outcome other than
// reset is announced as a creation.
int provision(const Home& home, std::string_view subnet, std::string_view adapter) {
  const auto outcome = trust::provision_engine_room(home, subnet, adapter, os::now_ms());
  if (!outcome) return failed("CEREMONY_FAIL: {}", outcome.error());
  if (*outcome == trust::ProvisionOutcome::reset) {
    return succeeded(
        "ENGINE_ROOM_RESET: anchor subnet '{}', adapter '{}' (advertisement whitelist dropped; the "
        "gate ledger is retained).",
        subnet, adapter);
  }
  return succeeded(
      "ENGINE_ROOM_CREATED: anchor subnet '{}', adapter '{}'. Bring it up with `kiv rc "
      "engine-room` (member or admin code).",
      subnet, adapter);
}

int cmd_endpoint_engine_room(const Invocation& call) {
  const Home& home = call.home();
  const std::string& subnet = call.text("subnet");
  const std::string& adapter = call.text("--adapter");
  // Comes before anything else is checked, so elevation does not help an agent: it is turned away
  // before is_elevated is asked.
  if (const auto ground = ceremony_agent_ground(home)) {
    return misused(
        "ERROR: the engine-room ceremony is never run by a KIV agent ({}). A human runs it from "
        "their own terminal.",
        ground->text());
  }
  if (trust::SubnetStore::load(home).find(subnet) == nullptr) {
    return failed(
        "CEREMONY_UNJOINED: subnet '{0}' is not joined on this node — join it first (`kiv subnet "
        "join {0}`). The engine room's anchor subnet must be one whose codes this node can verify "
        "at bring-up.",
        subnet);
  }
  if (!is_registered(home, adapter)) {
    return failed(
        "CEREMONY_ADAPTER_UNKNOWN: adapter '{}' is not registered on this node (`kiv adapter "
        "list`). Binding it now would only move the failure to bring-up, which fails closed on a "
        "missing adapter.",
        adapter);
  }
  // An elevated caller skips this lookup entirely and may create or reset; without elevation only
  // a first record can be made.
  if (!privilege::is_elevated()) {
    // One that cannot be read is there all the same: it is no first record.
    const auto record = trust::EngineRoom::load_checked(home);
    // There are two layers to test: an error means the record could not be read, and a value may
    // still be empty. Only a successful read that finds no record gets through, so a damaged file
    // cannot pass for a missing one.
    if (!record || *record) {
      return misused(
          "ERROR: an engine-room record already exists{} — resetting it rebinds this node's "
          "governance surface and needs an elevated shell; re-run elevated. A subnet code does not "
          "stand in for elevation here (it answers a different question).",
          record ? std::string()
                 : fmt::format(", though {} cannot be read ({})", home.engine_room_file().string(),
                               record.error()));
    }
  }
  return provision(home, subnet, adapter);
}

}  // namespace

// The names declared here are the keys the handler reads with call.text, so a rename has to be
// made in both places.
Command endpoint_engine_room_command() {
  return Command("engine-room", "Create or reset this node's engine-room record (the ceremony)")
      .details(endpoint_help::engine_room)
      .positional("subnet", "The engine room's anchor subnet (already joined on this node)")
      .required_option("--adapter", "The harness adapter to bind (already registered on this node)")
      .runs(cmd_endpoint_engine_room);
}

}  // namespace kiv::cli
