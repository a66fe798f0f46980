#include "service/harness/workers.h"

#include "app/cli/api/help.h"
#include "app/cli/api/verbs.h"

namespace kiv::cli::api {
namespace {

int cmd_worker_start(const ApiCall& call) {
  const auto parent = call.admit("parent");
  if (!parent) return 1;
  const auto worker = harness::start_worker(call.home(), *parent,
                                            {.agent_id = call.optional_text("--agent-id"),
                                             .agent_type = call.optional_text("--agent-type"),
                                             .caller_session_id = call.proof().session_id});
  if (!worker) return refused("{}", worker.error());
  os::println("{}", *worker);
  return done("WORKER_STARTED:{} under {}", *worker, *parent);
}

int cmd_worker_stop(const ApiCall& call, const EndpointId& worker) {
  const bool was_live = harness::stop_worker(call.home(), worker);
  return done("WORKER_STOPPED:{}{}", worker, was_live ? "" : " (no ready marker)");
}

}  // namespace

Command worker_start_command() {
  return Command("worker-start", help::worker_start)
      .positional("parent")
      .option("--agent-id", "Adapter's own agent id (correlation metadata only)")
      .option("--agent-type", "Adapter's own agent type (correlation metadata only)")
      .with(proof_flags)
      .runs(ungated<cmd_worker_start>);  // It passes the parent's gate itself.
}

Command worker_stop_command() {
  return Command("worker-stop", "Tear down a worker perch")
      .positional("id")
      .with(proof_flags)
      .runs(gated<cmd_worker_stop, Gate::worker>);
}

}  // namespace kiv::cli::api
