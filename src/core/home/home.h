// The state home: the one directory under which a node keeps everything, and the paths in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/os/path.h"
#include "base/text/result.h"
#include "core/protocol/ids.h"

namespace kiv::home {

// A plain value. Its paths are only computed: nothing is created or examined. A file that a single
// module uses is named by that module, as in `home / "daemon.pid"`.
class Home {
 public:
  explicit Home(Path root) : root_(std::move(root)) {}

  // $KIV_HOME, or else $HOME/.kiv-core.
  static Result<Home> from_environment();

  // Makes the directory, open to its owner alone. One that exists and is still empty (but for
  // `daemon.json`), or that kiv has used (it holds `identity/`), is made so too, with a line that
  // names its old mode; the modes inside stay. Fails with a `HOME_NOT_OWN` text for a home that is
  // not this account's, or root's (for root, its own or the account's that it works for), or is
  // reached through a link or a folder that another account owns or may change; for one that
  // others may write to and that holds what kiv did not make; and for one that others could write
  // to until now and that holds, at any depth, an entry that another account owns or that others
  // may write to, which it then leaves as it found it.
  Result<> create() const;

  // The folder that the root really is, with every link on the way followed: what a daemon holds to
  // for its life, so that a link moved under it changes nothing that it writes. The root as it is
  // where it cannot be followed.
  Home resolved() const;

  const Path& root() const { return root_; }
  Path operator/(const Path& relative) const { return root_ / relative; }

  // The perches of all endpoints.
  Path fenery_dir() const;
  // fenery/<id>, or fenery/<parent>/nested/<id> for a worker or a psyche. See perch.h for what a
  // perch holds.
  Path resolve_perch_path(const PerchName& id) const;
  // The same with the parent given instead of inferred. An id that does not nest ignores it.
  Path resolve_perch_path(const PerchName& id, const PerchName& parent) const;
  // These take the owner's perch as fenery/<owner>, whatever the shape of its id.
  Path nested_dir(const PerchName& parent) const;
  Path shells_dir(const PerchName& owner) const;

  Path identity_dir() const;
  Path epoch_file() const;
  Path node_key_file() const;
  Path notifs_file() const;
  Path roster_file() const;
  Path subnet_file() const;
  Path visibility_file() const;
  Path rotation_pending_file() const;

  Path trust_dir() const;
  Path seals_file() const;
  Path enrollments_file() const;
  Path engine_room_file() const;
  Path seal_ceremony_gate_file() const;

  Path tracked_dir() const;
  Path adapters_dir() const;
  Path logs_dir() const;
  Path engine_room_cwd() const;

  Path session_dir(const SessionKey& session) const;
  // Any text will do: it is percent-encoded into one directory name.
  Path resolve_service_dir(std::string_view option) const;

 private:
  Path root_;
};

// Why no process is to use this home now, in the words of a `HOME_NOT_OWN` line: it is another
// account's, or is reached through a link or a folder that another account owns or may change.
// None where it may be used. Asks no more than that: a daemon asks it again of the folder that it
// holds, which such an account could have put another in the place of meanwhile.
std::optional<std::string> refusal_of(const Home& home);

// This process's home, created if need be so that no later write makes it with a wider mode. From
// then on all that the process creates is its owner's alone (os::keep_files_private), and the
// programs that it starts but those that write kiv's own state have the user's umask. Ends the
// process when the environment names none, or one that `create` refuses. Only a program's entry
// calls it; all else is handed the Home.
Home kiv_home();

}  // namespace kiv::home

namespace kiv {
using home::Home;
}  // namespace kiv
