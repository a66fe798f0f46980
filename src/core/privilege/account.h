// The account that an elevated process acts for, and giving up root to become it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/text/result.h"

namespace kiv::privilege {

struct SudoInvoker {
  std::optional<std::string> user;
  std::optional<std::string> home;
  uid_t uid = 0;
  gid_t gid = 0;

  bool operator==(const SudoInvoker&) const = default;

  // Becomes this account for good, environment included. Only while the process has one thread.
  // After a failure the process must not go on.
  Result<> drop_in_process() const;
};

// From the password database. Root is never an answer.
std::optional<SudoInvoker> user_by_name(std::string_view name);
std::optional<SudoInvoker> user_by_id(uid_t uid);

// Whether this process runs as root, or did until it dropped to an account. Commands that change
// the machine's trust ask for this.
bool is_elevated();

// Whether this process is the machine's root: uid 0 of the first user namespace, whose map of ids
// is the whole range onto itself. Root of a namespace that an account made has no power over the
// machine's other accounts, so it acts for nobody else. A process that cannot read its map is
// taken to be in the first namespace.
bool is_machine_root();

// Whether the text of a `uid_map` maps every id onto itself, as the first namespace's does.
bool maps_every_id_to_itself(std::string_view uid_map);

}  // namespace kiv::privilege
