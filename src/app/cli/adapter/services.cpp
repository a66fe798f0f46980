/*
 * Asks the daemon about adapter services and puts its answers into words. The list and status
 * handlers both fetch rows with adapter_service_status and end in print_rows, or in
 * report_no_answer when the fetch fails. The two nudges ask the daemon to reconcile an adapter's
 * service and the web roots; they report on standard error and hand no failure to their caller.
 * What nudge_adapter_service returns is of the type nudge_serving_registry takes, so that an
 * absent daemon is mentioned for the roots only after it was mentioned for the service.
 */
#include "app/cli/adapter/services.h"

#include "app/cli/adapter/help.h"
#include "app/cli/adapter/verbs.h"
#include "core/adapter/option.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/socket_names.h"
#include "service/supervisor/service_client.h"
#include "service/web/serve_control.h"

namespace kiv::cli {
namespace {

using supervisor::ServiceStatus;

// No default case, so a compiler can warn when a new enumerator lacks a text. The unrecognized
// value leaves the switch and takes the last return.
std::string_view outcome_text(supervisor::ServiceOutcome outcome) {
  using enum supervisor::ServiceOutcome;
  switch (outcome) {
    case started: return "started";
    case already_running: return "already running";
    case held: return "held for an update — starts when the hold releases";
    case bind_deferred: return "start = \"bind\" — starts at the adapter's first shell bind";
    case latched: return "relaunch suppressed after repeated crashes — see the daemon log";
    case startup_fault: return "NOT started: a configuration fault — see the daemon log";
    case unrecognized: break;
  }
  return "reported an outcome this kiv does not recognize (newer daemon)";
}

// The order of the tests decides: a row that is both held and supervised reads as held, and the
// latch is looked at only when the row is neither.
std::string_view state_text(const ServiceStatus& row) {
  if (row.held) return "held for an update — stopped until the hold releases";
  if (row.supervised) return "running";
  using enum supervisor::ServiceLatch;
  switch (row.latch) {
    case none: return "not running";
    case gave_up: return "not running: relaunch suppressed after repeated crashes";
    case startup_fault: return "not running: a configuration fault";
    case unrecognized: break;
  }
  return "not running: a suppression this kiv does not recognize (newer daemon)";
}

// The leading space belongs to the result, so a missing detail leaves no gap: "port busy" gives "
// (port busy)", none gives "".
std::string aside(const std::optional<std::string>& detail) {
  return detail ? fmt::format(" ({})", *detail) : "";
}

// Takes the rows by value so that the JSON report can own them. With no rows, JSON still prints a
// report while text prints nothing, which is why the callers word the empty case themselves.
int print_rows(const Invocation& call, std::vector<ServiceStatus> rows) {
  if (call.json()) return print_json(supervisor::AdapterServiceStatusReport{std::move(rows)});
  for (const ServiceStatus& row : rows) {
    os::println("{}: {} — {}{}{}", row.option,
                row.start ? fmt::format("start = \"{}\"", *row.start) : "no longer declared",
                state_text(row), aside(row.detail),
                row.advisory ? " · advisory: " + *row.advisory : "");
  }
  return 0;
}

// A timeout is judged from the error alone, without asking is_running. For other errors that
// question separates an absent daemon from one that runs but does not serve the command.
int report_no_answer(const Home& home, const Error& error) {
  const bool silent = error.kind == ErrorKind::timed_out;
  if (!silent && !ipc::is_running(home)) {
    return failed("ADAPTER_SERVICE_NO_DAEMON: the daemon is not running");
  }
  return failed(
      "ADAPTER_SERVICE_NO_ANSWER: the daemon {}; restart the daemon to pick up the installed bits",
      silent ? "did not answer — it may predate this command"
             : "is running but does not serve this command — its bits predate it");
}

int cmd_service_list(const Invocation& call) {
  auto rows = supervisor::adapter_service_status(call.home(), std::nullopt);
  if (!rows) return report_no_answer(call.home(), rows.error());
  // Only the text form gets this sentence; JSON readers get the empty report alone. Either way the
  // status is 0.
  if (rows->empty() && !call.json()) os::println("no registered adapter declares a service");
  return print_rows(call, *std::move(rows));
}

int cmd_service_status(const Invocation& call) {
  const std::string& option = call.text("option");
  const adapter::OptionParts parts = adapter::split_option(option);
  auto rows = supervisor::adapter_service_status(call.home(), std::string(parts.adapter));
  if (!rows) return report_no_answer(call.home(), rows.error());
  // The daemon was asked for the whole adapter, so a named profile is picked out here by comparing
  // the full option: "a:b" keeps only the row "a:b", while plain "a" keeps what came back.
  if (parts.profile) {
    std::erase_if(*rows, [&](const ServiceStatus& row) { return row.option != option; });
  }
  // An empty answer is a failure in text, but in JSON it is an empty report with status 0.
  if (rows->empty() && !call.json()) {
    return failed(
        "ADAPTER_SERVICE_UNKNOWN:{}: no registered adapter declares a service for this option, "
        "and none is supervised",
        option);
  }
  return print_rows(call, *std::move(rows));
}

}  // namespace

DaemonDown nudge_adapter_service(const Home& home, const adapter::RegisteredAdapter& registered) {
  // An adapter that declares no service returns before the daemon is contacted, and nothing has
  // been said.
  if (!registered.manifest.service) return DaemonDown::unsaid;
  const std::string& name = registered.record.name;
  const auto outcomes = supervisor::adapter_service_reconcile(home, name);
  if (!outcomes) {
    os::eprintln(
        "ADAPTER_SERVICE_PENDING:{}: service declared, but the daemon is not running — it starts "
        "at the next daemon boot",
        name);
    return DaemonDown::said;
  }
  for (const auto& [option, outcome, detail] : *outcomes) {
    os::eprintln("ADAPTER_SERVICE:{}: {}{}", option, outcome_text(outcome), aside(detail));
  }
  return DaemonDown::unsaid;
}

void nudge_serving_registry(const Home& home, DaemonDown down) {
  const auto reconciled = web::reconcile(ipc::seed_socket_name(home));
  // Nobody listens on the seed socket: no daemon runs, and the next one reconciles as it starts
  // (it binds that socket before, so one that is starting answers once it has).
  const bool none_runs = !reconciled && reconciled.error().kind == ErrorKind::connection_refused;
  // A refused connection stays silent unless the service line already told the operator that no
  // daemon runs. Another kind of failure is printed whatever down says.
  if (none_runs && down == DaemonDown::unsaid) return;
  if (!reconciled) {
    os::eprintln(
        "ADAPTER_WEB_PENDING: serving registry reconciliation failed: {}; retry at the next "
        "daemon start",
        reconciled.error());
  }
}

Command adapter_service_command() {
  return Command("service", adapter_help::service)
      .details(adapter_help::service_details)
      .subcommand(Command("list", adapter_help::service_list)
                      .details(adapter_help::service_list_details)
                      .runs(cmd_service_list))
      .subcommand(Command("status", adapter_help::service_status)
                      .positional("option", adapter_help::option)
                      .runs(cmd_service_status));
}

}  // namespace kiv::cli
