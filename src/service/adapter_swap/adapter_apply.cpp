#include "service/adapter_swap/adapter_apply.h"

#include <string>
#include <vector>

#include "base/os/output.h"
#include "core/adapter/option.h"
#include "core/adapter/registry.h"
#include "link/ipc/control_messages.h"
#include "service/broker/broker.h"
#include "service/hosting/harness_launch.h"
#include "service/update/tree_swap.h"

namespace kiv::adapter_swap {
namespace {

using broker::Broker;
using broker::Client;
using broker::SessionRef;
using broker::SessionTable;
using broker::Translator;

std::vector<SessionRef> sessions_of(const SessionTable& sessions, std::string_view adapter) {
  std::vector<SessionRef> affected;
  for (SessionRef& session : sessions.all()) {
    if (adapter::adapter_parent_matches(session->adapter, adapter)) {
      affected.push_back(std::move(session));
    }
  }
  return affected;
}

void release_holds(supervisor::ServiceSet& services, const std::vector<std::string>& held) {
  for (const std::string& option : held) services.release_hold(option);
}

// Gives the options now held, or fails, holding none, when a service may still be running.
Result<std::vector<std::string>> quiesce(supervisor::ServiceSet& services, const Home& home,
                                         std::string_view adapter) {
  std::vector<std::string> held;
  for (const auto& [record, manifest] : adapter::registered(home)) {
    if (!manifest.service || !adapter::adapter_parent_matches(record.name, adapter)) continue;
    const auto outcome = services.quiesce_for_update(record.name, *manifest.service);
    os::report("SERVICE_QUIESCE:{}: {}", record.name, supervisor::display_name(outcome));
    held.push_back(record.name);
    if (outcome == supervisor::QuiesceOutcome::kill_unconfirmed) {
      release_holds(services, held);
      return fail("resident service {} did not stop ({}) — refusing to swap bits it may still hold",
                  record.name, supervisor::display_name(outcome));
    }
  }
  return held;
}

Result<> swap_trees(const ipc::AdapterApplyReq& request) {
  const auto plan = KIV_TRY(update::plan_tree_swap(request.staging_dir, request.install_dir));
  return update::apply_tree_swap(plan, request.install_dir);
}

void release_and_reconcile(supervisor::ServiceSet& services, const std::vector<std::string>& held) {
  for (const std::string& option : held) {
    for (const auto& outcome : services.release_hold_and_reconcile(option)) {
      os::report("SERVICE_RELEASE:{}: {}", outcome.option,
                 supervisor::display_name(outcome.outcome));
    }
  }
}

// Runs on the asking connection's thread, and may take seconds. No lock of the broker's is held
// while services stop or files move.
Result<> dispatch_adapter_apply(Client& client, supervisor::ServiceSet* services,
                                const ipc::AdapterApplyReq& request) {
  Broker& broker = client.broker();
  const std::vector<SessionRef> affected = sessions_of(broker.sessions(), request.adapter);
  std::vector<std::string> held;
  if (services) held = KIV_TRY(quiesce(*services, broker.home(), request.adapter));

  const Translator::Command old_command = hosting::read_translation_command(request.install_dir);
  for (const SessionRef& session : affected) session->translator->stop();
  const Result<> swapped = swap_trees(request);
  const Translator::Command command =
      swapped ? hosting::read_translation_command(request.install_dir) : old_command;
  for (const SessionRef& session : affected) {
    if (broker.sessions().get(session->id)) session->translator->restart(command);
  }
  if (services) release_and_reconcile(*services, held);

  if (!swapped) {
    return fail("crc swap failed (translations restarted on old version): {}", swapped.error());
  }
  client.reply(ipc::AdapterApplied{});
  return {};
}

}  // namespace

void add_adapter_apply_kind(broker::KindTable& kinds, supervisor::ServiceSet* services) {
  kinds.on<ipc::AdapterApplyReq>([services](Client& client, const ipc::AdapterApplyReq& request) {
    return dispatch_adapter_apply(client, services, request);
  });
}

}  // namespace kiv::adapter_swap
