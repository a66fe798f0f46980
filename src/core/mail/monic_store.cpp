/*
 * Reads and changes monics as files in an endpoint's worktree, and commits the changes to its
 * branch. Paths to single records come from `monic_file`, which checks the id and has the worktree
 * made. Writing and removing touch the file first and commit afterwards, because the commit is
 * what records the new state. Cloning instead starts from the committed tips of both branches,
 * copies the chosen files, and then marks them as clones in a second commit.
 */
#include "core/mail/monic_store.h"

#include <algorithm>
#include <set>

#include "base/os/file.h"
#include "base/text/trim.h"
#include "core/mail/monic_match.h"

namespace kiv::mail {
namespace {

using context::ContextStore;

Result<Path> monics_dir(const ContextStore& store, const EndpointId& endpoint) {
  KIV_TRY(store.ensure_agent_worktree(endpoint));
  return monics_dir_at(store.root(), endpoint);
}

Result<Path> monic_file(const ContextStore& store, const EndpointId& endpoint,
                        std::string_view id) {
  // The id becomes a file name, so it is checked before the path is built and before a worktree is
  // made.
  KIV_TRY(protocol::validate_endpoint_id(id));
  return KIV_TRY(monics_dir(store, endpoint)) / id;
}

// The id of the monic that a file of a branch holds; none for any other file.
std::optional<std::string> id_of(std::string_view branch_file) {
  // "monics/bob" gives "bob"; a path without that prefix gives none.
  return std::optional<std::string>(text::strip_prefix(branch_file, "monics/"));
}

Result<std::set<std::string>> committed_ids(const ContextStore& store, const EndpointId& endpoint) {
  std::set<std::string> ids;
  const auto tip = KIV_TRY(store.branch_store().tip(context::agent_branch(endpoint)));
  // A branch without a tip has nothing committed, which is an empty set and not a failure.
  if (!tip) return ids;
  for (const std::string& file : KIV_TRY(store.branch_store().ls_files_at(*tip))) {
    if (auto id = id_of(file)) ids.insert(*std::move(id));
  }
  return ids;
}

Result<> stamp_as_clone(const Path& file) {
  auto monic = read_record(file);
  // A copy that cannot be parsed stays as it was copied, and one marked as a clone already needs
  // no new write.
  if (!monic || monic->origin == MonicOrigin::clone) return {};
  monic->origin = MonicOrigin::clone;
  return write_record(file, *monic);
}

Result<std::vector<ClonedMonic>> copy_and_stamp(const ContextStore& store, const EndpointId& from,
                                                const EndpointId& to,
                                                const std::set<std::string>& ids) {
  const std::string message = fmt::format("monic clone from {}", from);
  const auto is_chosen = [&](std::string_view file) {
    return ids.contains(id_of(file).value_or(""));
  };
  std::vector<ClonedMonic> copies;
  for (const std::string& file : KIV_TRY(store.copy_mind_files(from, to, is_chosen, message))) {
    // The id is present because `is_chosen` accepts just those files whose id is in the set.
    copies.push_back({.id = *id_of(file)});
    KIV_TRY(stamp_as_clone(monics_dir_at(store.root(), to) / copies.back().id));
  }
  // The stamps changed files in the worktree after the copy, so they need a commit of their own.
  // With no copies there is nothing to commit.
  if (!copies.empty()) KIV_TRY(store.commit_live(to, message + ": origin stamped"));
  return copies;
}

}  // namespace

Result<std::vector<MonicEntry>> list_monics(const ContextStore& store, const EndpointId& endpoint) {
  return read_entries(KIV_TRY(monics_dir(store, endpoint)));
}

Result<std::optional<Monic>> get_monic(const ContextStore& store, const EndpointId& endpoint,
                                       std::string_view id) {
  return read_record(KIV_TRY(monic_file(store, endpoint, id)));
}

Result<bool> record_present(const ContextStore& store, const EndpointId& endpoint,
                            std::string_view id) {
  // Looks at the file and not its content, so a damaged record counts as present where `get_monic`
  // gives none.
  return os::is_file(KIV_TRY(monic_file(store, endpoint, id)));
}

Result<> set_monic(const ContextStore& store, const EndpointId& endpoint, const Monic& monic) {
  KIV_TRY(write_record(KIV_TRY(monic_file(store, endpoint, monic.id)), monic));
  KIV_TRY(store.commit_live(endpoint, fmt::format("monic: {}", monic.id)));
  return {};
}

Result<MonicWrite> write_monic(const ContextStore& store, const EndpointId& endpoint,
                               const Monic& monic, bool adding) {
  using Kind = MonicWrite::Kind;
  // Three states meet two intents. A readable record stops an add and lets an update through. A
  // damaged one does the same, but the update is flagged as replacing it. With no record the add
  // goes ahead and the update ends as absent.
  const std::optional<Monic> held = KIV_TRY(get_monic(store, endpoint, monic.id));
  MonicWrite outcome;
  if (held) {
    if (adding) return MonicWrite{.kind = Kind::held, .held_text = held->text};
  } else if (record_present(store, endpoint, monic.id).value_or(false)) {
    if (adding) return MonicWrite{.kind = Kind::held_unreadable};
    outcome.replaced_unreadable = true;
  } else if (!adding) {
    return MonicWrite{.kind = Kind::absent};
  }
  // A failure here is returned as an outcome and not as an error, so `replaced_unreadable` reaches
  // the caller with it. A failed commit ends here too, with the file already written.
  if (auto written = set_monic(store, endpoint, monic); !written) {
    outcome.kind = Kind::unsaved;
    outcome.error = std::move(written).error();
  }
  return outcome;
}

Result<bool> remove_monic(const ContextStore& store, const EndpointId& endpoint,
                          std::string_view id) {
  const Path file = KIV_TRY(monic_file(store, endpoint, id));
  // Tests for the file alone, so a damaged record can be removed as well. When there is none, no
  // commit is made.
  if (!os::exists(file)) return false;
  KIV_TRY(os::remove_file(file));
  KIV_TRY(store.commit_live(endpoint, fmt::format("monic removed: {}", id)));
  return true;
}

Result<std::vector<ClonedMonic>> clone_monics(const ContextStore& store, const EndpointId& from,
                                              const EndpointId& to, const CloneOptions& options) {
  if (from == to) {
    return fail(ErrorKind::invalid_input, "cannot clone monics from {} onto itself", from);
  }
  if (options.only) KIV_TRY(protocol::validate_endpoint_id(*options.only));

  const std::set<std::string> held = KIV_TRY(committed_ids(store, to));
  std::set<std::string> to_copy;
  std::vector<std::string> to_keep;
  for (const std::string& id : KIV_TRY(committed_ids(store, from))) {
    if (options.only && id != *options.only) continue;
    // If the source holds a, b and c and the destination b, then a and c are copied and b is kept.
    // With `overwrite` all three are copied. An `only` that the source has not committed leaves
    // both lists empty.
    if (options.overwrite || !held.contains(id)) {
      to_copy.insert(id);
    } else {
      to_keep.push_back(id);
    }
  }

  std::vector<ClonedMonic> cloned = KIV_TRY(copy_and_stamp(store, from, to, to_copy));
  for (std::string& id : to_keep) cloned.push_back({.id = std::move(id), .kept = true});
  // Copied ids come before kept ones until this sort: a, c, b becomes a, b, c.
  std::ranges::sort(cloned, {}, &ClonedMonic::id);
  return cloned;
}

Result<Imparted> impart_knock_monic(const ContextStore& store, const EndpointId& owner,
                                    std::string_view knocker, std::string_view text,
                                    std::uint64_t set_ms) {
  // Checked before the listing, which would give the owner a worktree.
  KIV_TRY(protocol::validate_endpoint_id(knocker));
  for (const auto& [name, monic] : KIV_TRY(list_monics(store, owner))) {
    // Any sender trigger that matches will do, whatever the note's id: a substring pattern "bob"
    // also covers the knocker "bob-w1". The first match by file name supplies the text, and
    // damaged records are passed over.
    if (monic && is_triggered(*monic, TriggerKind::sender, knocker)) return Imparted{monic->text};
  }
  const Monic note =
      monic_about(std::string(knocker), std::string(text), set_ms, MonicOrigin::knock_approve);
  KIV_TRY(set_monic(store, owner, note));
  return Imparted{};
}

}  // namespace kiv::mail
