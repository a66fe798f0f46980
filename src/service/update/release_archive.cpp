/*
 * Unpacks a release archive into a stage beside the target, checks the unpacked entries, then
 * moves the shared ones and this platform's own into the target. `extract_release_archive` does
 * that much. The two `apply_` functions give it a stage of their own as target, then either plan
 * and apply the swap here or hand that stage to the broker over its socket. Each entry point
 * clears its stage before use and removes it after the work, whether or not that succeeded.
 */
#include "service/update/release_archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/os/file.h"
#include "base/text/quote.h"
#include "core/adapter/bounded_command.h"
#include "link/ipc/broker_client.h"
#include "service/update/release.h"
#include "service/update/tree_swap.h"

namespace kiv::update {
namespace {

using namespace std::chrono_literals;

// `this_triple` has to be among these, since a directory not listed here is moved as shared
// content under its own name. One listed directory is enough to make an archive split, so an
// archive with only the musl directory is refused by this gnu build.
constexpr std::array<std::string_view, 3> platform_dirs = {
    "x86_64-unknown-linux-musl", "x86_64-unknown-linux-gnu", "x86_64-pc-windows-msvc"};

// Keeps the text and drops the ErrorKind, so a refusal by `vet` and a failed file operation both
// come out as Io and differ only in wording.
std::unexpected<ExtractError> io(const Error& error) {
  return std::unexpected(ExtractError{ExtractErrorKind::Io, error.text});
}

// Supplies the dot and replaces an extension that is already there: /a/pkg.d becomes
// /a/pkg.crc-stage.
Path sibling_with_extension(const Path& target, std::string_view extension) {
  Path named = target;
  return named.replace_extension(extension);
}

// Compares whole path components, so /a/pkg-old is not inside /a/pkg although the text begins
// alike. The root counts as inside itself.
bool inside(const Path& path, const Path& root) {
  const auto [end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return end == root.end();
}

// Whether a link stays inside wherever the tree is moved: it names a place relative to itself
// that never climbs above the root (and so never names the stage by its own name), and what it
// leads to now is inside too.
bool stays_inside(const Path& link, const Path& root) {
  const auto named = os::read_link(link);
  if (!named || named->is_absolute()) return false;
  // Works on names alone: bin/tool naming ../lib/tool gives bin/../lib/tool, then lib/tool, and
  // passes. A top-level link naming ../pkg.kiv-stage keeps its leading .. and is refused, even
  // though it resolves inside the stage at this moment.
  const Path reached = (link.parent_path().lexically_relative(root) / *named).lexically_normal();
  if (!reached.empty() && *reached.begin() == "..") return false;
  // Resolving also follows further links on the way, which the names do not show. A link that
  // cannot be resolved is refused.
  const auto resolved = os::canonical(link);
  return resolved && inside(*resolved, root);
}

// What tar wrote is checked before any of it leaves the stage, whose canonical path `directory`
// starts from.
Result<void, ExtractError> vet(const Path& directory, const Path& root) {
  const auto entries = os::list_directory(directory);
  if (!entries) return io(entries.error());
  for (const auto& entry : *entries) {
    const auto info = os::link_info(entry.path);
    if (!info) return io(info.error());
    if (info->type == os::FileType::symlink) {
      if (!stays_inside(entry.path, root)) {
        return io({ErrorKind::invalid_data,
                   fmt::format("{} is a link that leads out of the archive", entry.name)});
      }
    } else if (info->type == os::FileType::directory) {
      // Links were handled above by their own type, so the recursion never descends through one.
      if (auto inner = vet(entry.path, root); !inner) return inner;
    } else if (info->type != os::FileType::regular) {
      return io({ErrorKind::invalid_data,
                 fmt::format("{} is neither a file nor a directory", entry.name)});
    }
    // The mask turns 04755 into 0755 and drops a sticky bit along with the set-id bits; a mode
    // without set-id bits is left as it is.
    if (info->type != os::FileType::symlink && (info->mode & (S_ISUID | S_ISGID))) {
      if (auto cleared = os::set_mode(entry.path, info->mode & 0777); !cleared) {
        return io(cleared.error());
      }
    }
  }
  return {};
}

// A rename fails across file systems, and also when `to` is a directory with entries, as when the
// platform's strings/ follows a shared strings/. The copy then merges into what is there, and the
// source is removed only once the copy succeeded.
Result<void, ExtractError> move_into(const Path& from, const Path& to) {
  if (os::rename(from, to)) return {};
  if (os::is_directory(from)) {
    if (auto copied = os::copy_dir_all(from, to); !copied) return io(copied.error());
    if (auto removed = os::remove_tree(from); !removed) return io(removed.error());
    return {};
  }
  if (auto copied = os::copy_file(from, to); !copied) return io(copied.error());
  if (auto removed = os::remove_file(from); !removed) return io(removed.error());
  return {};
}

// Stops at the first failure and leaves what has already moved in `to`. Both `apply_` functions
// extract into a stage they delete, so a half-filled one is never applied.
Result<void, ExtractError> move_all(const Path& from, const Path& to, bool skip_platforms) {
  const auto entries = os::list_directory(from);
  if (!entries) return io(entries.error());
  for (const auto& entry : *entries) {
    if (skip_platforms && std::ranges::find(platform_dirs, entry.name) != platform_dirs.end()) {
      continue;
    }
    if (auto moved = move_into(entry.path, to / entry.name); !moved) return moved;
  }
  return {};
}

Result<void, ExtractError> place(const Path& stage, const Path& target) {
  // `stays_inside` compares resolved paths with this root, so a link within the stage's own path
  // would make every comparison fail if the root were not resolved too.
  const auto root = os::canonical(stage);
  if (!root) return io(root.error());
  if (auto vetted = vet(*root, *root); !vetted) return vetted;
  bool split = false;
  for (const auto platform : platform_dirs) split |= os::is_directory(stage / platform);
  if (!split) return move_all(stage, target, false);
  const Path own = stage / this_triple;
  // Checked before the first move, so this refusal leaves the target as it was.
  if (!os::is_directory(own)) {
    return std::unexpected(
        ExtractError{ExtractErrorKind::NoArtifactForPlatform, std::string(this_triple)});
  }
  // Shared entries go first so that the platform's own overwrite them. The other platforms'
  // directories stay behind and are removed with the stage.
  if (auto shared = move_all(stage, target, true); !shared) return shared;
  return move_all(own, target, false);
}

}  // namespace

std::string display(const ExtractError& error) {
  switch (error.kind) {
    case ExtractErrorKind::NoArtifactForPlatform:
      return fmt::format("NoArtifactForPlatform({})", error.text);
    case ExtractErrorKind::Tar: return "tar: " + error.text;
    case ExtractErrorKind::Io: return "io: " + error.text;
  }
  return error.text;
}

Result<void, ExtractError> extract_release_archive(const Path& archive, const Path& target) {
  // Appends to the whole name: the target /a/pkg.crc-stage gets the stage
  // /a/pkg.crc-stage.kiv-stage. A sibling is normally on the target's file system, where a rename
  // is enough.
  const Path stage = target.has_parent_path()
                         ? target.parent_path() / (target.filename().string() + ".kiv-stage")
                         : sibling_with_extension(target, "kiv-stage");
  // Files left by an interrupted run would otherwise be placed along with this archive's.
  std::ignore = os::remove_tree(stage);
  if (auto made = os::create_directories(stage); !made) return io(made.error());
  // The extracted files belong to the user running tar, not to the owner the archive records, and
  // their modes are subject to the umask.
  const auto ran = adapter::run_bounded_command(
      R"(tar -xf "{archive}" -C "{dest}" --no-same-owner --no-same-permissions)",
      {{"archive", archive.string()}, {"dest", stage.string()}},
      {.budget = 300s, .keeps_files_private = true});
  Result<void, ExtractError> outcome;
  if (!ran) {
    outcome = std::unexpected(ExtractError{ExtractErrorKind::Tar, ran.error().text});
  } else if (!ran->success()) {
    outcome = std::unexpected(
        ExtractError{ExtractErrorKind::Tar, fmt::format("exit {}", text::quote(ran->code))});
  } else {
    outcome = place(stage, target);
  }
  std::ignore = os::remove_tree(stage);
  return outcome;
}

Result<> apply_release_tree_swap(const Path& archive, const Path& install_dir) {
  const Path stage = sibling_with_extension(install_dir, "crc-stage");
  std::ignore = os::remove_tree(stage);
  KIV_TRY(os::create_directories(stage));
  // KIV_TRY returns from the lambda only, so a failed plan still reaches the removal of the stage.
  const auto swapped = [&]() -> Result<> {
    if (auto extracted = extract_release_archive(archive, stage); !extracted) {
      return fail("{}", display(extracted.error()));
    }
    const auto plan = KIV_TRY(plan_tree_swap(stage, install_dir));
    return apply_tree_swap(plan, install_dir);
  }();
  std::ignore = os::remove_tree(stage);
  return swapped;
}

Result<> apply_release_via_daemon(const Path& archive, const Path& install_dir,
                                  const std::string& adapter, std::string_view broker_socket) {
  const Path stage = sibling_with_extension(install_dir, "daemon-stage");
  std::ignore = os::remove_tree(stage);
  KIV_TRY(os::create_directories(stage));
  const auto applied = [&]() -> Result<> {
    if (auto extracted = extract_release_archive(archive, stage); !extracted) {
      return fail("{}", display(extracted.error()));
    }
    auto broker = ipc::BrokerClient::connect(broker_socket);
    if (!broker) return fail("connect broker: {}", broker.error());
    // The broker receives paths, not contents, so the stage must exist until it has answered.
    auto answered = broker->adapter_apply(
        {.adapter = adapter, .staging_dir = stage.string(), .install_dir = install_dir.string()});
    if (!answered && answered.error().kind == ErrorKind::unexpected_eof) {
      return fail("the broker closed the connection before it answered");
    }
    return answered;
  }();
  std::ignore = os::remove_tree(stage);
  return applied;
}

}  // namespace kiv::update
