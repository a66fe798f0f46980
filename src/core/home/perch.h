// A perch is the directory of one endpoint: where it lies, what it holds, and how to find them all.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/home/home.h"

namespace kiv::home {

// The name of a perch's status record, which the listings look for.
inline constexpr std::string_view info_file_name = "info.json";

// One endpoint's folder, as Home::resolve_perch_path finds it, held as a value of its own so that a
// function that takes one cannot be handed any other path. It reads nothing, and so cannot fail.
//
//   const home::Perch perch(home, id);
//   if (os::exists(perch.ready_file())) ...
//   const auto info = home::read_info(perch);
class Perch {
 public:
  Perch(const Home& home, const PerchName& id) : dir_(home.resolve_perch_path(id)) {}
  // With the parent given instead of inferred, as Home::resolve_perch_path takes it.
  Perch(const Home& home, const PerchName& id, const PerchName& parent)
      : dir_(home.resolve_perch_path(id, parent)) {}
  // A shell's, which lies in its owner's.
  static Perch of_shell(const Home& home, const PerchName& owner, const PerchName& shell) {
    return Perch(home.shells_dir(owner) / shell.component());
  }
  // Of a folder found by where it lies rather than by its id: one that a listing gave, or one
  // named beside another perch.
  static Perch listed(Path dir) { return Perch(std::move(dir)); }

  const Path& dir() const { return dir_; }
  // Spelled out, so that a perch reaches a function taking any path only on purpose.
  explicit operator const Path&() const { return dir_; }

  Path info_file() const { return os::join(dir_, info_file_name); }
  Path info_lock() const { return os::join(dir_, ".info.lock"); }
  Path spool_db() const { return os::join(dir_, "spool.db"); }
  // Held by whoever hands the spool's messages on to be typed (home::lock_typing_order).
  Path typing_lock() const { return os::join(dir_, ".typing.lock"); }
  Path psyche_custody_file() const { return os::join(dir_, "psyche-custody.json"); }
  Path nested_dir() const { return os::join(dir_, "nested"); }
  Path shells_dir() const { return os::join(dir_, "shells"); }
  // Present while the endpoint listens for messages.
  Path ready_file() const { return os::join(dir_, "ready"); }
  // Present while the endpoint is idle.
  Path idle_file() const { return os::join(dir_, ".idle"); }
  // Present while a message waits for the line that a person has begun in the endpoint's session.
  Path waits_for_person_file() const { return os::join(dir_, ".waits-for-person"); }
  Path edge_echo_file() const { return os::join(dir_, ".echo-edge"); }
  Path turn_echo_file() const { return os::join(dir_, ".more-done"); }

  bool operator==(const Perch&) const = default;

 private:
  explicit Perch(Path dir) : dir_(std::move(dir)) {}

  Path dir_;
};

// "<parent>-w<digits>" is a worker and "<parent>-psyche" a psyche. Both lie under their parent.
enum class NestKind { none, psyche, worker };

NestKind nest_kind(const PerchName& id);
// None when the kind is none, and for "..-w1" and the like, which lie at the top level instead.
std::optional<PerchName> infer_parent(const PerchName& id);

// The listings follow no symbolic link to a directory, and are in byte order of the names.

// The directories in a directory; none when it cannot be listed.
std::vector<Path> list_subdirectories(const Path& directory);

// The perches with a status record directly under fenery.
Result<std::vector<PerchName>> list_self_perch_ids_checked(const Home& home);
std::vector<PerchName> list_self_perch_ids(const Home& home);

// Every perch with a status record, at the top level or nested, each top-level folder before the
// perches nested in it.
std::vector<Perch> list_recorded_perches(const Home& home);

struct NestedPerchListing {
  Perch perch;
  bool custody_only = false;  // It has a psyche's custody record but no status record.

  bool operator==(const NestedPerchListing&) const = default;
};

// The perches nested in the parent's that have a status record or a psyche's custody record.
std::vector<NestedPerchListing> list_nested_perches(const Home& home, const PerchName& parent);

}  // namespace kiv::home
