#include "service/live/resume_context.h"

#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/text/trim.h"
#include "core/context/layout.h"
#include "core/home/perch.h"
#include "core/mail/history.h"
#include "core/protocol/envelope.h"
#include "core/trust/role_text.h"
#include "service/live/ingest.h"

namespace kiv::live {
namespace {

void append_block(std::string& context, std::string_view tag, std::string_view content) {
  context += fmt::format("<{0}>\n{1}\n</{0}>\n", tag, text::trim_end(content));
}

void append_file(std::string& context, std::string_view tag, const Path& file) {
  if (const auto content = os::read_text_file(file)) append_block(context, tag, *content);
}

void append_pending(std::string& context, DropKind kind, const std::optional<PendingDrop>& drop) {
  if (!drop) return;
  const std::string stripped =
      strip_checkpoint_markers(os::read_text_file(drop->path).value_or(""));
  const std::string_view brief = text::trim(stripped);
  if (brief.empty()) return;
  if (!drop->unspooled) {
    append_block(context, fmt::format("pending-{}", drop_kind_name(kind)), brief);
    return;
  }
  append_block(
      context, fmt::format("unspooled-{}", drop_kind_name(kind)),
      fmt::format("This was written outside the endpoint's registered drop dir and was NEVER "
                  "ingested, so the durable context above is STALE — it does not include any of "
                  "what follows, and will not until this file is dropped in the watched dir. "
                  "Source: {}\n{}",
                  drop->path, brief));
}

bool is_there(const std::optional<PendingDrop>& drop) { return drop && os::is_file(drop->path); }

}  // namespace

std::optional<PendingDrop> resolve_filedrops(const std::optional<std::string>& dir,
                                             const std::optional<std::string>& recorded_cwd,
                                             const std::optional<std::string>& own_cwd,
                                             const PerchName& id, DropKind kind) {
  const auto watched = psyche_drop_file(dir, recorded_cwd, id, kind);
  if (!watched || !os::is_file(*watched)) {
    const auto stray = psyche_drop_file(dir, own_cwd, id, kind);
    if (stray && stray != watched && os::is_file(*stray)) return PendingDrop{*stray, true};
  }
  if (!watched) return std::nullopt;
  return PendingDrop{*watched};
}

std::optional<std::string> download_psyche_context(const Home& home, const PerchName& id,
                                                   std::string_view project,
                                                   const PendingDrops& pending) {
  const Path root = home.tracked_dir();
  std::string resume;
  if (const auto role = trust::role_text(home, id)) append_block(resume, "live-role", *role);
  append_file(resume, protocol::live_context_tag, context::live_context_file(root, id));
  if (!project.empty()) {
    append_file(resume, protocol::project_context_tag,
                context::project_context_file(root, project, id));
  }
  append_pending(resume, DropKind::commune, pending.commune);
  append_pending(resume, DropKind::signoff, pending.signoff);
  if (resume.empty()) return std::nullopt;

  mail::history::record_context_injection(home::Perch(home, id), "psyche_download",
                                          "downloaded Psyche context (role/live/project)");
  return resume;
}

std::optional<std::string> unspooled_notice(const PerchName& id, DropKind kind,
                                            const std::optional<PendingDrop>& drop) {
  if (!is_there(drop) || !drop->unspooled) return std::nullopt;
  return fmt::format(
      "COMMUNE_UNSPOOLED:{}: this {} was written outside the endpoint's registered drop dir, so it "
      "was NEVER ingested and the durable context below does not contain it — nothing failed, "
      "which is why nothing reported it. Read it directly: {}",
      id, drop_kind_name(kind), drop->path);
}

std::optional<std::string> ingest_fault_notice(const PerchName& id,
                                               const std::optional<home::PsycheHostError>& error) {
  if (!error || !error->slots.contains("ingest")) return std::nullopt;
  return fmt::format(
      "COMMUNE_INGEST_FAULT:{}: this endpoint's commune ingest is FAILING and the fault"
      "          still stands ({}; {} consecutive attempt{}; last at {}), so a commune you"
      "          dropped may have been picked up and then failed to reach the durable tiers — treat"
      "          the context below as possibly BEHIND your last commune, and re-state anything you"
      "          cannot see in it.",
      id, error->slots.at("ingest"), error->attempts, error->attempts == 1 ? "" : "s", error->ts);
}

std::optional<std::string> expected_never_ingested_notice(
    const PerchName& id, const std::optional<home::CommuneIntent>& intent,
    const std::optional<PendingDrop>& commune, std::uint64_t now_ms) {
  if (!intent || is_there(commune) || intent->budget_secs > UINT64_MAX / 1000) return std::nullopt;
  if (os::age_ms(intent->started_ms, now_ms) <= intent->budget_secs * 1000) return std::nullopt;
  return fmt::format(
      "COMMUNE_NEVER_INGESTED:{}: a commune was expected from the {} fire and never"
      "          arrived — the summarizer was killed at its {}s bound before writing anything, so"
      "          there is no file to recover and the durable context below does NOT include that"
      "          work. You may be resuming STALE.",
      id, intent->trigger, intent->budget_secs);
}

}  // namespace kiv::live
