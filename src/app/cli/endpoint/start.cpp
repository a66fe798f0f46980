// kiv endpoint start, resume and auto-start: sessions for an endpoint that exists.
#include <tuple>

#include "app/cli/endpoint/bring_up.h"
#include "app/cli/endpoint/help.h"
#include "app/cli/endpoint/verbs.h"
#include "app/endpoint/defaults.h"
#include "app/endpoint/settings.h"
#include "core/home/daemon_config.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/home/sessions_log.h"
#include "core/trust/engine_room.h"

namespace kiv::cli {
namespace {

// None, having said so, when there is no such endpoint: the exit status is then 2.
std::optional<EndpointId> existing_endpoint(const Invocation& call, std::string_view verb) {
  const auto id = EndpointId::parse(call.text("id"));
  if (id && endpoint::endpoint_exists(call.home(), *id)) return *id;
  guidance_line(fmt::format(
      "NO_SUCH_ENDPOINT:{0}: `endpoint {1}` works on an endpoint that already exists — mint this "
      "one with `kiv endpoint create {0}`, or check the spelling with `kiv endpoint list`",
      call.text("id"), verb));
  return std::nullopt;
}

int cmd_endpoint_start(const Invocation& call) {
  const auto id = existing_endpoint(call, "start");
  if (!id) return 2;
  const Home& home = call.home();
  // What it remembers, its adapter and folder among them, would be lost with its record.
  if (const auto record = home::load_info(home::Perch(home, *id)); !record) {
    return failed("ENDPOINT_START_FAIL:{}: {}", *id, record.error());
  }
  const auto remembered = endpoint::endpoint_defaults(home, *id);
  const auto new_adapter = call.optional_text("--adapter");
  const auto adapter = decide_adapter(home, *id, new_adapter ? new_adapter : remembered.adapter);
  if (!adapter) return 2;
  const auto new_cwd = call.optional_text("--cwd");
  const auto cwd = new_cwd ? checked_folder(*id, *new_cwd) : remembered.cwd;
  if (new_cwd && !cwd) return 2;

  const int status = cmd_endpoint_run(home, {.id = id->str(), .adapter = *adapter, .cwd = cwd});
  if (status == 0 && (new_adapter || new_cwd)) {
    std::ignore = home::mutate_info(home::Perch(home, *id), [&](home::InfoJson& info) {
      if (new_adapter) info.adapter = adapter;
      if (new_cwd) info.cwd = cwd;
    });
  }
  return status;
}

int cmd_endpoint_resume(const Invocation& call) {
  const auto id = existing_endpoint(call, "resume");
  if (!id) return 2;
  const Home& home = call.home();
  const auto sessions = home::sessions_log::last_k(home::Perch(home, *id), 1);
  if (sessions.empty()) {
    return advise(2,
                  "NO_SESSION_TO_RESUME:{0}: this endpoint has never recorded a session — start "
                  "its first one with `kiv endpoint start {0}`",
                  *id);
  }
  const auto remembered = endpoint::endpoint_defaults(home, *id);
  const auto adapter = decide_adapter(home, *id, remembered.adapter);
  if (!adapter) return 2;
  return cmd_endpoint_run(home, {.id = id->str(),
                                 .adapter = *adapter,
                                 .resume = sessions.back().session_id,
                                 .cwd = remembered.cwd});
}

int save_failed(std::string_view id, const Error& error) {
  return failed("ENDPOINT_AUTOSTART_SAVE_FAIL:{}: {}", id, error);
}

int clear_auto_start(const Home& home, std::string_view id) {
  const auto removed = home::DaemonConfig::remove_startup_endpoint(home, id);
  if (!removed) return save_failed(id, removed.error());
  return *removed ? succeeded("ENDPOINT_AUTOSTART_CLEARED:{}", id)
                  : succeeded("ENDPOINT_AUTOSTART_NOT_SET:{}: nothing to clear", id);
}

int set_auto_start(const Invocation& call) {
  const auto id = existing_endpoint(call, "auto-start");
  if (!id) return 2;
  const auto remembered = endpoint::endpoint_defaults(call.home(), *id);
  const auto adapter = decide_adapter(call.home(), *id, remembered.adapter);
  if (!adapter) return 2;
  const auto replaced = home::DaemonConfig::upsert_startup_endpoint(
      call.home(), {.id = id->str(), .adapter = *adapter, .cwd = remembered.cwd});
  if (!replaced) return save_failed(*id, replaced.error());
  return succeeded("ENDPOINT_AUTOSTART_SAVED:{} adapter={}{}", *id, *adapter,
                   *replaced ? " (replaced prior entry)" : "");
}

int cmd_endpoint_auto_start(const Invocation& call) {
  const std::string& id = call.text("id");
  const bool off = call.has("--off");
  // The daemon asks for an old entry of the reserved id to be cleared in just this way.
  const auto refusal = trust::reserved_id_refusal(id);
  if (refusal && !(off && endpoint::startup_entry(call.home(), id))) {
    return misused("ENDPOINT_AUTOSTART_RESERVED_ID:{}: {}", id, *refusal);
  }
  return off ? clear_auto_start(call.home(), id) : set_auto_start(call);
}

}  // namespace

Command endpoint_start_command() {
  return Command("start", "Start a NEW session on an endpoint that already exists")
      .details(endpoint_help::start)
      .positional("id", "The endpoint id to start a new session on")
      .option("--adapter", endpoint_help::start_adapter)
      .option("--cwd", endpoint_help::start_cwd, {.value_name = "DIR"})
      .runs(cmd_endpoint_start);
}

Command endpoint_resume_command() {
  return Command("resume", "Resume an endpoint's LATEST session")
      .details(endpoint_help::resume)
      .positional("id", "The endpoint id whose latest session to resume")
      .runs(cmd_endpoint_resume);
}

Command endpoint_auto_start_command() {
  return Command("auto-start", "Replay this endpoint at every daemon start")
      .details(endpoint_help::auto_start)
      .positional("id", "The endpoint id to auto-start")
      .flag("--off", "Stop auto-starting this endpoint (remove its startup default)")
      .runs(cmd_endpoint_auto_start);
}

}  // namespace kiv::cli
