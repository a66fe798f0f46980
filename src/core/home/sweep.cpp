/*
 * Walks the slots under fenery depth first, gives each a verdict, and deletes the reapable ones
 * after a second look. sweep() hands the top directories to classify_slot(), which gets a slot's
 * own verdict from examine(), and examine() calls classify_slot() again for the children. They all
 * append to one vector, children before parents, so a slot finds its descendants at the tail and
 * can still change their verdicts. reap_residue() keeps to that order and classifies each slot
 * afresh just before its removal.
 */
#include "core/home/sweep.h"

#include <algorithm>
#include <span>

#include "base/json/names.h"
#include "base/os/file.h"
#include "base/os/file_lock.h"
#include "base/text/utf8.h"
#include "core/home/perch.h"
#include "core/home/raw_state.h"

namespace kiv::home {
namespace {

using namespace std::chrono_literals;
using enum SlotVerdict;
using Listing = std::vector<os::DirectoryEntry>;
// Why a slot must stay; none when that check has nothing against its removal.
using Refusal = std::optional<SlotVerdict>;

void classify_slot(const Path& slot, std::size_t depth, std::vector<SweepEntry>& entries);

bool is_directory_entry(const os::DirectoryEntry& entry) {
  return entry.type == os::FileType::directory;
}

bool holds_slots(const os::DirectoryEntry& entry) {
  return is_directory_entry(entry) && (entry.name == "nested" || entry.name == "shells");
}

// A record that is there but cannot be parsed or read holds the slot as firmly as a good one. Only
// a missing record lets the other checks go on.
Refusal own_record(const Path& slot) {
  switch (read_raw_state(Perch::listed(slot)).kind) {
    case RawState::Kind::parsed: return occupied_record;
    case RawState::Kind::unparsable: return occupied_corrupt_record;
    case RawState::Kind::unreadable: return occupied_unreadable_record;
    case RawState::Kind::absent: break;
  }
  return std::nullopt;
}

// Fails as a whole when one holder cannot be listed, so that examine() does not judge a slot by
// part of its children. Plain files beside the children, such as nested/.wseq, are passed over and
// do not hold the slot back.
Result<std::vector<Path>> child_slots(const Listing& content) {
  std::vector<Path> children;
  for (const auto& holder : content) {
    if (!holds_slots(holder)) continue;
    const Listing held = KIV_TRY(os::list_directory(holder.path));
    for (const auto& entry : held) {
      if (is_directory_entry(entry)) children.push_back(entry.path);
    }
  }
  return children;
}

// Looks through everything in the slot but its child slots.
Refusal own_content(Listing unseen) {
  Refusal refusal;
  while (!unseen.empty()) {
    const os::DirectoryEntry entry = std::move(unseen.back());
    unseen.pop_back();
    if (entry.type == os::FileType::symlink) return occupied_reparse_point;
    if (!is_directory_entry(entry)) {
      // Finds records below the top too: deep/sub/info.json makes deep OCCUPIED-RECORD.
      if (entry.name == "info.json") return occupied_record;
      // A spool does not end the walk, since a link or a record found later outranks it. The
      // prefix also takes in spool.db-wal.
      if (entry.name.starts_with("spool.db")) refusal = residue_with_spool;
    } else if (!holds_slots(entry)) {
      const auto inner = os::list_directory(entry.path);
      if (!inner) return occupied_unreadable_dir;
      unseen.insert(unseen.end(), inner->begin(), inner->end());
    }
  }
  return refusal;
}

Refusal write_in_flight(const Path& slot) {
  // Opened without O_CREAT, so that the census leaves no new lock file behind. A missing one is no
  // refusal.
  auto file = os::open_file(Perch::listed(slot).info_lock(), O_RDWR);
  if (!file) return file.error().kind == ErrorKind::not_found ? Refusal() : occupied_unreadable_dir;
  // The zero deadline means no waiting, and any failure counts as a write in flight.
  if (!os::FileLock::acquire(*std::move(file), {.deadline = 0s})) return occupied_write_in_flight;
  return std::nullopt;
}

// The verdict on the slot taken alone. On the way it classifies the slot's children.
SlotVerdict examine(const Path& slot, std::size_t depth, std::vector<SweepEntry>& entries) {
  // A slot with a record is settled before its children are looked at, so record/nested/unseen
  // gets no entry at all.
  if (const auto refusal = own_record(slot)) return *refusal;
  auto content = os::list_directory(slot);
  if (!content) return occupied_unreadable_dir;
  if (content->empty()) return residue_empty;

  const auto children = child_slots(*content);
  if (!children) return occupied_unreadable_dir;
  // Comes before the slot's own content is judged, so the children have their entries even if that
  // content refuses the slot.
  for (const Path& child : *children) classify_slot(child, depth + 1, entries);

  if (const auto refusal = own_content(*std::move(content))) return *refusal;
  return write_in_flight(slot).value_or(residue_reapable);
}

bool is_reapable(const SweepEntry& entry) { return entry.verdict == residue_reapable; }

// Appends the entries of the slot's descendants, and then its own.
void classify_slot(const Path& slot, std::size_t depth, std::vector<SweepEntry>& entries) {
  // An index, since examine() may grow the vector and move its elements.
  const std::size_t first = entries.size();
  SlotVerdict verdict = examine(slot, depth, entries);
  const auto descendants = std::span(entries).subspan(first);
  // Any other verdict further down holds the slot, that of an empty child directory included.
  if (verdict == residue_reapable && !std::ranges::all_of(descendants, is_reapable)) {
    verdict = occupied_child_held;
  }
  if (verdict != residue_reapable) {
    // Keeps the reaper off what lies below a slot that stays: the spool file in spool turns its
    // child shielded from RESIDUE-REAPABLE to SHIELDED-BY-REFUSED-PARENT.
    for (SweepEntry& descendant : descendants) {
      if (is_reapable(descendant)) descendant.verdict = shielded_by_refused_parent;
    }
  }
  entries.push_back({slot, text::utf8_lossy(slot.filename().native()), depth, verdict});
}

Result<> remove_if_still_reapable(const SweepEntry& entry) {
  std::vector<SweepEntry> now;
  classify_slot(entry.path, entry.depth, now);
  // The last entry is the slot's own, as classify_slot() appends it after the descendants.
  if (is_reapable(now.back())) return os::remove_tree(entry.path);
  return fail("verdict changed between classification and removal — skipped");
}

}  // namespace

const json::Names<SlotVerdict>& shape_of(json::For<SlotVerdict>) {
  static const json::Names<SlotVerdict> names{
      {occupied_record, "OCCUPIED-RECORD"},
      {occupied_corrupt_record, "OCCUPIED-CORRUPT-RECORD"},
      {occupied_unreadable_record, "OCCUPIED-UNREADABLE-RECORD"},
      {occupied_unreadable_dir, "OCCUPIED-UNREADABLE-DIR"},
      {occupied_reparse_point, "OCCUPIED-REPARSE-POINT"},
      {occupied_write_in_flight, "OCCUPIED-WRITE-IN-FLIGHT"},
      {occupied_child_held, "OCCUPIED-CHILD-HELD"},
      {residue_with_spool, "RESIDUE-WITH-SPOOL"},
      {residue_empty, "RESIDUE-EMPTY"},
      {shielded_by_refused_parent, "SHIELDED-BY-REFUSED-PARENT"},
      {residue_reapable, "RESIDUE-REAPABLE"},
  };
  return names;
}

std::string_view verdict_label(SlotVerdict verdict) { return json::name_of(verdict); }

std::size_t SweepReport::count_of(SlotVerdict verdict) const {
  return static_cast<std::size_t>(std::ranges::count(entries, verdict, &SweepEntry::verdict));
}

SweepReport sweep(const Home& home) {
  SweepReport report{.root = home.fenery_dir()};
  const auto slots = os::list_directory(report.root);
  report.root_listed = slots.has_value();
  if (!slots) return report;
  for (const auto& slot : *slots) {
    // No endpoint id holds an "@": such a folder is the log of a sender that is no endpoint, such
    // as cli@host, which says what the user sent and is never residue.
    if (is_directory_entry(slot) && !slot.name.contains('@')) {
      classify_slot(slot.path, 0, report.entries);
    }
  }
  return report;
}

void reap_residue(SweepReport& report) {
  for (SweepEntry& entry : report.entries) {
    if (!is_reapable(entry) || !os::exists(entry.path)) continue;
    const auto removed = remove_if_still_reapable(entry);
    entry.removed = removed.has_value();
    if (!removed) report.not_removed.push_back({entry.path, removed.error().text});
  }
}

}  // namespace kiv::home
