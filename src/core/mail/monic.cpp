/*
 * Turns monics into JSON files and back, and lists those of an endpoint. The shapes tie the fields
 * and enum values to their spelling on disk, and both reading and writing go through them. The
 * directory listings funnel through `entries_of`, which reads the files one by one with
 * `read_record`, so a damaged record costs that one note and not the listing. Callers choose
 * between `read_entries`, which shows damage, and `read_monics_at`, which drops it and orders by
 * id.
 */
#include "core/mail/monic.h"

#include <algorithm>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/file.h"
#include "base/os/missing_files.h"
#include "base/text/utf8.h"
#include "core/context/layout.h"

namespace kiv::mail {
namespace {

// The earlier form on disk, which had one peer where a monic now has an id and triggers. It is
// read and never written here: a record takes the current form the next time it is saved.
struct LegacyMonic {
  std::string peer;
  std::string text;
  std::uint64_t set_ms = 0;
  MonicOrigin origin = MonicOrigin::manual;

  // The peer becomes both the id and the pattern of a single sender trigger: peer "bob" gives id
  // "bob" with a trigger on "bob".
  Monic upgrade() const { return monic_about(peer, text, set_ms, origin); }
};

const json::Shape<LegacyMonic>& shape_of(json::For<LegacyMonic>) {
  static const json::Shape<LegacyMonic> shape{
      json::required("peer", &LegacyMonic::peer),
      json::required("text", &LegacyMonic::text),
      json::required("set_ms", &LegacyMonic::set_ms),
      json::required("origin", &LegacyMonic::origin),
  };
  return shape;
}

}  // namespace

// These strings are stored in the records, so a changed spelling would make existing files with
// that kind unreadable.
const json::Names<TriggerKind>& shape_of(json::For<TriggerKind>) {
  static const json::Names<TriggerKind> names{
      {TriggerKind::sender, "sender"},
      {TriggerKind::content, "content"},
      {TriggerKind::json, "json"},
      {TriggerKind::user_input, "user-input"},
      {TriggerKind::agent_output, "agent-output"},
  };
  return names;
}

const json::Names<MonicOrigin>& shape_of(json::For<MonicOrigin>) {
  static const json::Names<MonicOrigin> names{
      {MonicOrigin::manual, "manual"},
      {MonicOrigin::knock_approve, "knock-approve"},
      {MonicOrigin::clone, "clone"},
  };
  return names;
}

const json::Shape<Trigger>& shape_of(json::For<Trigger>) {
  static const json::Shape<Trigger> shape{
      json::required("kind", &Trigger::kind),
      json::required("pattern", &Trigger::pattern),
      json::defaulted("regex", &Trigger::regex),
  };
  return shape;
}

const json::Shape<Monic>& shape_of(json::For<Monic>) {
  // A record without "triggers" still reads, as a note that nothing sets off. One that lacks any
  // other field counts as damaged.
  static const json::Shape<Monic> shape{
      json::required("id", &Monic::id),         json::defaulted("triggers", &Monic::triggers),
      json::required("text", &Monic::text),     json::required("set_ms", &Monic::set_ms),
      json::required("origin", &Monic::origin),
  };
  return shape;
}

std::string trigger_kinds() {
  constexpr std::pair<TriggerKind, std::string_view> subjects[] = {
      {TriggerKind::sender, "the proven sender id"},
      {TriggerKind::content, "the message body"},
      {TriggerKind::json, "a custom payload"},
      {TriggerKind::user_input, "what you type"},
      {TriggerKind::agent_output, "what the agent writes"},
  };
  std::string help = "Trigger kinds:\n";
  for (const auto& [kind, subject] : subjects) {
    // The kind is printed by its JSON name, so the help shows the very word that a record holds.
    help += fmt::format("  {} — {} (evaluated today)\n", json::name_of(kind), subject);
  }
  return help;
}

Monic monic_about(std::string sender, std::string text, std::uint64_t set_ms, MonicOrigin origin) {
  // `sender` is used twice: copied into the id, then moved into the pattern. Braced initialisers
  // run in the order written, so the copy comes before the move.
  return {.id = sender,
          .triggers = {{.kind = TriggerKind::sender, .pattern = std::move(sender)}},
          .text = std::move(text),
          .set_ms = set_ms,
          .origin = origin};
}

std::optional<Monic> read_record(const Path& file) {
  const std::string content = os::read_file(file).value_or("");
  if (auto monic = json::read<Monic>(content)) return *std::move(monic);
  // An earlier record has no "id", which the current shape requires, so it fails the first attempt
  // and is upgraded here.
  if (const auto legacy = json::read<LegacyMonic>(content)) return legacy->upgrade();
  return std::nullopt;
}

Result<> write_record(const Path& file, const Monic& monic) {
  return json::save_store({.path = file, .final_line_feed = true}, monic);
}

namespace {

std::vector<MonicEntry> entries_of(const std::vector<os::DirectoryEntry>& files) {
  std::vector<MonicEntry> entries;
  for (const os::DirectoryEntry& file : files) {
    // Directories, other special files and names that are not UTF-8 get no entry at all, whereas a
    // damaged record keeps its entry without a monic.
    if (file.type != os::FileType::regular || !text::is_valid_utf8(file.name)) continue;
    entries.push_back({file.name, read_record(file.path)});
  }
  return entries;
}

}  // namespace

std::vector<MonicEntry> read_entries(const Path& directory) {
  const auto files = os::list_directory(directory);
  return files ? entries_of(*files) : std::vector<MonicEntry>{};
}

Path monics_dir_at(const Path& tracked_dir, const EndpointId& endpoint) {
  return context::agent_worktree(tracked_dir, endpoint) / "monics";
}

std::vector<Monic> read_monics_at(const Home& home, const PerchName& endpoint) {
  std::vector<Monic> monics;
  const auto id = EndpointId::parse(endpoint);
  if (!id) return monics;
  // Most agents have none, and every message typed in to one looks for them.
  const os::MissingFiles::Look look =
      os::MissingFiles::before(monics_dir_at(home.tracked_dir(), *id));
  if (look.known_missing) return monics;
  const auto files = os::list_directory(look.path);
  if (!files) {
    // Only a missing directory is noted. After any other failure the next call tries the listing
    // again.
    if (files.error().kind == ErrorKind::not_found) os::MissingFiles::found_missing(look);
    return monics;
  }
  for (MonicEntry& entry : entries_of(*files)) {
    if (entry.monic) monics.push_back(*std::move(entry.monic));
  }
  // Sorts by the id inside the record, which need not equal the file name. Records with equal ids
  // keep the order of the listing.
  std::ranges::stable_sort(monics, {}, &Monic::id);
  return monics;
}

}  // namespace kiv::mail
