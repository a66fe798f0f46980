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

// Whether root in this process's namespace may become the account of `uid`: the machine's root
// may become any,
// and root of a user namespace only one that the namespace maps. Root of a namespace that an
// account made holds no power over the machine's other accounts, which it sees as one overflow id,
// so it acts for none of them; a container's root acts for the container's accounts. A process
// that cannot read its map is taken to be in the first namespace.
bool may_become(uid_t uid);

// Whether the text of a `uid_map` maps `uid`, an id of the namespace that reads it.
bool maps_id(std::string_view uid_map, uid_t uid);

// Whether a file whose owner the kernel gives as `uid` may belong to any account that this
// process's user namespace does not map, root of the machine among them: the kernel shows all of
// them as one overflow id. Within such a namespace, root's folders cannot be told from another
// account's; within one that maps root, or maps an account of its own to that id, they can.
bool may_be_unmapped(uid_t uid);
// Whether the `overflow` id may stand for root of the machine, which the kernel shows here as
// `root_here`: the namespaces leave root out, and this one maps no account of its own to that id.
// A map's outer ids are those of the namespace around, whose root is the machine's only where no
// account made it: the root that a map takes in may be an account's, as where one user namespace
// of an account's nests in another.
bool overflow_may_be_root(std::string_view uid_map, uid_t overflow, uid_t root_here);

}  // namespace kiv::privilege
