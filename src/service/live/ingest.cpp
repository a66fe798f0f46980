#include "service/live/ingest.h"

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/context/context_store.h"
#include "core/context/project.h"
#include "core/protocol/envelope.h"

namespace kiv::live {
namespace {

constexpr std::string_view checkpoint_marker = "!!checkpoint!!";

std::optional<std::string> content_of(std::optional<std::string_view> slice) {
  std::string stripped = strip_checkpoint_markers(slice.value_or(""));
  if (text::is_blank(stripped)) return std::nullopt;
  return stripped;
}

Result<WriteOutcome> write_slice(const IngestTarget& target, const Path& file,
                                 std::string_view slice) {
  return write_context_joined(target.home, file, slice,
                              {.now_ms = target.now_ms, .window_ms = target.window_ms});
}

Result<WriteOutcome> route_live(const IngestTarget& target, std::string_view slice) {
  const auto store = KIV_TRY(context::ContextStore::open_or_init(target.home));
  const Path file = KIV_TRY(store.live_context_path(target.id));
  const WriteOutcome outcome = KIV_TRY(write_slice(target, file, slice));
  if (outcome.written) {
    KIV_TRY(store.commit_live(target.id, fmt::format("commune: live ({})", target.id)));
  }
  return outcome;
}

Result<WriteOutcome> route_project(const IngestTarget& target, std::string_view slice) {
  const auto store = KIV_TRY(context::ContextStore::open_or_init(target.home));
  const Path file = KIV_TRY(store.project_context_path(target.project, target.id));
  const WriteOutcome outcome = KIV_TRY(write_slice(target, file, slice));
  if (outcome.written) {
    KIV_TRY(store.commit_project(target.project, fmt::format("commune: project ({})", target.id)));
  }
  return outcome;
}

// The drop files of one call. Commits are slow, and the agent may write a file anew during one: so
// a file is removed or replaced only while it holds what was last read from it or put into it.
class Drops {
 public:
  Drops(const IngestTarget& target, const Path& dir)
      : target_(target), dir_(dir), commune_(drop_file_in(dir, target.id, DropKind::commune)) {}

  Result<std::optional<Ingested>> ingest(DropKind kind) {
    const Path file = drop_file_in(dir_, target_.id, kind);
    if (!os::exists(file)) return std::nullopt;
    std::string body = KIV_TRY(os::read_text_file(file));
    if (kind == DropKind::commune) known_commune_ = body;
    const auto deferred = KIV_TRY(ingest_body(target_, body)).deferred_project;

    // A commune is parked in its own file. A sign-off that cannot be parked stays where it is.
    const bool done = !deferred || (KIV_TRY(park(*deferred)) && kind == DropKind::signoff);
    if (done && KIV_TRY(os::read_file_if_present(file)) == body) KIV_TRY(os::remove_file(file));
    return Ingested{kind, std::move(body), deferred.has_value()};
  }

 private:
  // False when an unread commune is in the way.
  Result<bool> park(std::string_view slice) {
    const std::string parked =
        fmt::format("<{0}>\n{1}\n</{0}>\n", protocol::project_context_tag, slice);
    const auto current = KIV_TRY(os::read_file_if_present(commune_));
    if (current == parked) return true;
    if (current && current != known_commune_) return false;
    KIV_TRY(os::atomic_write(commune_, parked));
    known_commune_ = parked;
    os::report(
        "COMMUNE_PROJECT_DEFERRED:{}: project context un-committable now (unresolved project id) — "
        "preserved as a project-only pending commune slice for a later resolvable ingest",
        target_.id);
    return true;
  }

  const IngestTarget& target_;
  const Path& dir_;
  Path commune_;
  std::optional<std::string> known_commune_;
};

}  // namespace

std::string strip_checkpoint_markers(std::string_view text) {
  if (!text.contains(checkpoint_marker)) return std::string(text);
  return text::replace_all(text::replace_all(text, checkpoint_marker, ""), "  ", " ");
}

std::string project_id_for_endpoint_cwd(const Home& home, const std::optional<std::string>& cwd) {
  if (!cwd || context::path_under(*cwd, home.root())) return {};
  return context::project_id_for_dir(*cwd);
}

Result<BodyIngest> ingest_body(const IngestTarget& target, std::string_view brief) {
  const protocol::TwoSlice slices = protocol::parse_two_slice(brief);
  BodyIngest ingested;
  if (const auto live = content_of(slices.live)) ingested.live = KIV_TRY(route_live(target, *live));
  if (const auto project = content_of(slices.project)) {
    if (target.project.empty()) {
      ingested.deferred_project = slices.project;
    } else {
      ingested.project = KIV_TRY(route_project(target, *project));
    }
  }
  return ingested;
}

bool has_drops(const Path& dir, const PerchName& id) {
  return os::exists(drop_file_in(dir, id, DropKind::commune)) ||
         os::exists(drop_file_in(dir, id, DropKind::signoff));
}

Result<std::vector<Ingested>> ingest_drops(const IngestTarget& target, const Path& dir) {
  Drops drops(target, dir);
  std::vector<Ingested> ingested;
  for (const DropKind kind : {DropKind::commune, DropKind::signoff}) {
    if (auto one = KIV_TRY(drops.ingest(kind))) ingested.push_back(*std::move(one));
  }
  return ingested;
}

}  // namespace kiv::live
