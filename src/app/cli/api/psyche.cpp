// A session's two dealings with its psyche: taking the context over, and handing it back.
#include <tuple>

#include "app/cli/api/verbs.h"
#include "base/os/file.h"
#include "core/context/project.h"
#include "core/home/perch.h"
#include "service/live/lifecycle.h"
#include "service/live/resume_context.h"

namespace kiv::cli::api {
namespace {

using live::DropKind;

// Finds the commune and signoff drops once, for the notices and the download alike. Each lookup
// gets three directories: the manifest's, the one recorded for the endpoint and this process's
// own. Without a manifest both drops stay empty, because the manifest is what names their
// directories.
live::PendingDrops find_drops(const ApiCall& call, const EndpointId& id,
                              const std::optional<std::string>& recorded_cwd) {
  const auto& manifest = call.context().manifest;
  if (!manifest) return {};
  std::optional<std::string> own_cwd;
  // A current directory that cannot be read leaves `own_cwd` empty, and the other two directories
  // still take part.
  if (const auto here = os::current_directory()) own_cwd = here->native();
  const auto find = [&](const std::optional<std::string>& dir, DropKind kind) {
    return live::resolve_filedrops(dir, recorded_cwd, own_cwd, id, kind);
  };
  return {.commune = find(manifest->session.commune_dir, DropKind::commune),
          .signoff = find(manifest->session.signoff_dir, DropKind::signoff)};
}

// A notice that cannot be written is dropped, so that it never stops the command it belongs to.
void warn(const std::optional<std::string>& notice) {
  if (notice) std::ignore = os::write_block(*notice);
}

int cmd_psyche_download(const ApiCall& call, const EndpointId& id) {
  const home::Perch perch(call.home(), id);
  // An endpoint without readable info is treated as one with blank info: no recorded directory, no
  // fault and an empty project id. The download is still tried.
  const home::InfoJson info = home::read_info(perch).value_or(home::InfoJson{});
  const live::PendingDrops drops = find_drops(call, id, info.cwd);
  // The notices use the drops as they were found, before the download gets to handle them.
  warn(live::unspooled_notice(id, DropKind::commune, drops.commune));
  warn(live::unspooled_notice(id, DropKind::signoff, drops.signoff));
  warn(live::expected_never_ingested_notice(id, home::read_intent(perch), drops.commune,
                                            os::now_ms()));

  // The notice is held back because its outlet depends on the download: it goes through `warn`
  // when there is no context, and to standard output ahead of the context when there is.
  const auto fault = live::ingest_fault_notice(id, info.faults.psyche_host_error);
  const std::string project = info.cwd ? context::project_id_for_dir(*info.cwd) : "";
  const auto resume = live::download_psyche_context(call.home(), id, project, drops);
  // Having nothing to resume is an ordinary result, so it ends in `done` and not in `refused`.
  if (!resume) {
    warn(fault);
    return done("NO-CONTEXT:{}", id);
  }
  // The agent is given standard output alone, and has to know that this context may be behind.
  if (fault) os::println("{}", *fault);
  os::print("{}", *resume);
  return 0;
}

// An empty result means that the call has no manifest, and so no psyche to sign off. The daemon's
// configuration is loaded anew for each call.
std::optional<live::BrainLifecycle> psyche_of(const ApiCall& call, const EndpointId& id) {
  const harness::CallContext& context = call.context();
  if (!context.manifest) return std::nullopt;
  return live::BrainLifecycle::make(call.home(), {.id = id,
                                                  .manifest = *context.manifest,
                                                  .adapter_dir = context.adapter_dir,
                                                  .config = home::DaemonConfig::load(call.home())});
}

// Chooses between two ways to stop. With a manifest the psyche saves its context first, and
// without one only the ready file is removed.
int cmd_shutdown(const ApiCall& call, const EndpointId& id) {
  auto psyche = psyche_of(call, id);
  if (!psyche) {
    // The result is ignored, so a second shutdown, which finds no ready file, gives the same
    // answer as the first.
    std::ignore = os::remove_file(home::Perch(call.home(), id).ready_file());
    return done("SHUTDOWN:{} (non-live soft-stop)", id);
  }
  // `signed_off=true` is printed only past the check below, so a failed signoff is never announced
  // as done. `echo_ran` is a separate fact and may be false in a successful shutdown.
  const auto echo_ran = psyche->graceful_signoff();
  if (!echo_ran) return refused("SHUTDOWN_FAIL:{}: {}", id, echo_ran.error());
  return done("SHUTDOWN:{} echo_ran={} signed_off=true", id, *echo_ran);
}

}  // namespace

Command psyche_download_command() {
  return Command("psyche-download",
                 "Emit the agent's resume context (durable role/live/project tiers + any "
                 "not-yet-synthesized commune/signoff drop as pending slices) to stdout, for the "
                 "harness adapter's SessionStart hook to inject as additional context")
      .positional("id")
      .with(proof_flags)
      .runs(gated<cmd_psyche_download>);
}

Command shutdown_command() {
  return Command("shutdown",
                 "Graceful live-agent signoff: run the final context save BEFORE teardown, then "
                 "soft-stop. The `kiv shutdown` lifecycle path")
      .positional("id")
      .with(proof_flags)
      .runs(gated<cmd_shutdown>);
}

}  // namespace kiv::cli::api
