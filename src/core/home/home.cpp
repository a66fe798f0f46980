#include "core/home/home.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/os/acl.h"
#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/links_on_the_way.h"
#include "base/os/output.h"
#include "base/os/this_process.h"
#include "base/os/user.h"
#include "base/text/ascii.h"
#include "core/home/perch.h"
#include "core/privilege/account.h"
#include "core/privilege/target_user.h"

namespace kiv::home {
namespace {

// Names that some file systems keep for devices.
bool is_device_name(std::string_view name) {
  const std::string upper = text::ascii_upper(name);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// A send asks for these a dozen times over. A path is a list of its parts, and copying one costs
// a fraction of joining two: the last home's are kept, built once. Each is a function of the
// home's root and the name alone.
class KeptPaths {
 public:
  enum Folder { fenery, identity, trust, node_key };

  static Path folder(const Path& root, Folder which) {
    KeptPaths& kept = shared();
    const auto lock = kept.lock_for(root);
    return kept.folders_[which];
  }

  static Path perch(const Path& root, const PerchName& id, const std::function<Path()>& resolve) {
    KeptPaths& kept = shared();
    {
      const auto lock = kept.lock_for(root);
      const auto found = kept.perches_.find(id.str());
      if (found != kept.perches_.end()) return found->second;
    }
    Path path = resolve();  // Which asks for the folders.
    const auto lock = kept.lock_for(root);
    if (kept.perches_.size() >= most) kept.perches_.clear();  // Perches come and go.
    kept.perches_.insert_or_assign(id.str(), path);
    return path;
  }

 private:
  static constexpr std::size_t most = 256;

  static KeptPaths& shared() {
    static auto* const kept = new KeptPaths;
    return *kept;
  }

  std::unique_lock<std::mutex> lock_for(const Path& root) {
    std::unique_lock lock(mutex_);
    if (root_ != root.native()) {
      root_ = root.native();
      const Path identity = root / "identity";
      folders_ = {root / "fenery", identity, identity / "trust", identity / "node.key"};
      perches_.clear();
    }
    return lock;
  }

  std::mutex mutex_;
  std::string root_;
  std::array<Path, 4> folders_;
  std::unordered_map<std::string, Path> perches_;  // By the perches' names.
};

// A refusal of the home, which no command is to use at all.
constexpr std::uint16_t home_refused = 1;

// Whose a home may be, and whose the folders, links and entries that lead to it and lie in it: this
// account's and root's. Root's own home is root's alone; a process that keeps root for the account
// that it works for may use that account's too. In a user namespace that leaves root out, the
// folders from `/` down are shown with the one id of every account that it does not map, and on
// the way to the home such an owner is taken for root's.
enum class Place { home, on_the_way };

bool is_trusted_owner(uid_t owner, Place place) {
  if (os::is_own_or_root(owner)) return true;
  if (os::is_root() && privilege::root_acts_for(owner)) return true;
  return place == Place::on_the_way && privilege::may_be_unmapped(owner);
}

// Who but those trusted may do something with an entry: all accounts where its mode gives it to
// others; its group where its group has it, which is the owner's alone where no other account is
// in it (on many machines each account has a group of its own, and umask 002 leaves its folders
// writable by it); and each account or group that an entry of its access list gives it to, its
// read counted as read and its write as write. A look at a home's entries asks for each group once:
// the password and group files are read for each.
class Others {
 public:
  // How they come to have any of `wanted` (others' bits: read 4, write 2, search 1), in words for
  // a line about it: empty where all accounts have it. None where no such account has it.
  std::optional<std::string> given(gid_t group, mode_t mode, const os::Acl& acl, mode_t wanted,
                                   Place place, std::string_view list = "ACL") {
    const mode_t seen = acl.mode.value_or(mode);
    if ((seen & wanted) != 0) return std::string();
    if ((seen >> 3 & wanted) != 0 && is_open(group)) {
      return fmt::format(", through group {}", group);
    }
    for (const os::AclGrant& grant : acl.named) {
      if ((grant.bits & wanted) == 0) continue;
      const bool account = grant.to == os::AclGrant::To::account;
      if (account ? is_trusted_owner(grant.id, place) : !is_open(grant.id)) continue;
      return fmt::format(", through its {}'s entry for {} {}", list, account ? "uid" : "group",
                         grant.id);
    }
    return std::nullopt;
  }

  // The same, but empty wherever the mode bits give it, its group's included: only an entry of
  // the list is named.
  std::optional<std::string> beyond_mode(gid_t group, mode_t mode, const os::Acl& acl,
                                         mode_t wanted, Place place) {
    if (given(group, acl.mode.value_or(mode), {}, wanted, place)) return std::string();
    return given(group, mode, acl, wanted, place);
  }

 private:
  bool is_open(gid_t group) {
    const auto [known, added] = groups_open_.try_emplace(group, false);
    if (added) {
      const auto accounts = os::accounts_in_group(group);
      known->second = !accounts || !std::ranges::all_of(*accounts, [](uid_t account) {
        return is_trusted_owner(account, Place::home);
      });
    }
    return known->second;
  }

  std::unordered_map<gid_t, bool> groups_open_;
};

std::string refusal(const Path& root, std::string_view why) {
  return fmt::format(
      "HOME_NOT_OWN: {} {}; kiv uses it for nothing (set KIV_HOME to a folder of "
      "your own)",
      root.native(), why);
}

std::unexpected<Error> refuse(std::string refusal) {
  return fail(Error{ErrorKind::permission_denied, std::move(refusal), 0, home_refused});
}

// Whoever owns a link on the way can point it, even under a running daemon, at a folder of its
// own; whoever may write to a folder on the way can put a folder of its own in the place of the
// next, as can only an entry's owner in a sticky folder such as /tmp.
std::optional<std::string> refusal_of_way(const Path& root) {
  const auto way = os::way_to(root);
  if (!way) return std::nullopt;  // The home cannot be reached at all, and each use will say so.
  for (const os::LinkOnTheWay& link : way->links) {
    if (is_trusted_owner(link.owner, Place::on_the_way)) continue;
    return refusal(root, fmt::format("passes through {}, a link that uid {} owns, another "
                                     "account, which could point it at a folder of its own",
                                     link.link.native(), link.owner));
  }
  Others others;
  for (const os::FolderOnTheWay& folder : way->folders) {
    if (!is_trusted_owner(folder.owner, Place::on_the_way)) {
      return refusal(root, fmt::format("lies in {}, a folder that uid {} owns, another account, "
                                       "which could put a folder of its own in the home's place",
                                       folder.folder.native(), folder.owner));
    }
    if ((folder.mode & S_ISVTX) != 0) continue;
    if (const auto through =
            others.given(folder.group, folder.mode, folder.acl, S_IWOTH, Place::on_the_way)) {
      return refusal(root, fmt::format("lies in {}, a folder that other accounts may write to "
                                       "({:04o}{}, and not sticky), where any of them could put a "
                                       "folder of its own in the home's place (take their writing "
                                       "away)",
                                       folder.folder.native(), folder.mode, *through));
    }
  }
  return std::nullopt;
}

// Whatever kiv wrote in a folder of another account's, that account could read, and replace: the
// node's key and its access rules with its own.
std::optional<std::string> refusal_of_owner(const Path& root) {
  if (auto refused = refusal_of_way(root)) return refused;
  const auto found = os::file_info(root);
  if (!found || is_trusted_owner(found->owner, Place::home)) return std::nullopt;
  return refusal(root, fmt::format("belongs to uid {}, another account, which could read and "
                                   "replace whatever kiv kept there",
                                   found->owner));
}

// A home that a script, a restore or `mkdir -p` made before kiv did may let others read the
// messages, logs and access rules inside. One that is still empty, or holds only the settings
// written ahead of the first run, is made private before the first thing is written under it, and
// one that kiv has used (it holds identity/) as soon as it is found. A folder that holds anything
// else is not kiv's to change. Only the folder itself is changed: what is inside keeps its own
// modes.
bool is_kivs_to_close(const Path& root, const Path& identity) {
  if (os::is_directory(identity)) return true;
  const auto entries = os::list_directory(root);
  return entries && std::ranges::all_of(*entries, [](const os::DirectoryEntry& entry) {
           return entry.name == "daemon.json";
         });
}

// In a home that others could write to, any of them could have made a folder first that kiv would
// then write its key into, or a record that kiv would believe, and could still change it. Once the
// home is closed none can add to it, so an entry at any depth that none but its owner and root may
// change stays so. Links are not followed: what one leads to is not in the home.
std::optional<std::string> refusal_of_entries(const Path& root) {
  Others others;
  std::vector<Path> folders{root};
  while (!folders.empty()) {
    const Path folder = std::move(folders.back());
    folders.pop_back();
    const auto entries = os::list_directory(folder);
    if (!entries) {
      return refusal(root, fmt::format("holds {}, which kiv cannot list: {}", folder.native(),
                                       entries.error()));
    }
    for (const os::DirectoryEntry& entry : *entries) {
      const auto found = os::link_info(entry.path);
      if (!found) continue;  // Gone meanwhile: it is used for nothing.
      if (!is_trusted_owner(found->owner, Place::home)) {
        return refusal(root, fmt::format("was open to other accounts' writing, and holds {}, which "
                                         "uid {} owns (remove it)",
                                         entry.path.native(), found->owner));
      }
      if (found->type == os::FileType::symlink) continue;
      const auto acl = os::read_acl(entry.path, os::AclKind::access);
      if (!acl) {
        return refusal(root, fmt::format("holds {}, whose access list kiv cannot read: {}",
                                         entry.path.native(), acl.error()));
      }
      if (const auto through =
              others.beyond_mode(found->group, found->mode, *acl, S_IWOTH, Place::home)) {
        return refusal(root, fmt::format("was open to other accounts' writing, and holds {}, "
                                         "which is {:04o}{}, open to theirs too (close it or "
                                         "remove it)",
                                         entry.path.native(), found->mode, *through));
      }
      if (found->type == os::FileType::directory) folders.push_back(entry.path);
    }
  }
  return std::nullopt;
}

// Whoever could reach the home could read what an access list lets it read below, through a
// handle held from before, and a default list would give it what is made there from now on, the
// umask set aside. Links are not followed. The home's own lists go last: where one below cannot be
// taken away, the home is left as it was, for the next run to look at again.
Result<> drop_acls_within(const Path& root) {
  const auto drop = [](const Path& entry) {
    return with_context(fmt::format("of {}", entry.native()), os::drop_acls(entry));
  };
  std::vector<Path> folders{root};
  while (!folders.empty()) {
    const Path folder = std::move(folders.back());
    folders.pop_back();
    if (folder != root) KIV_TRY(drop(folder));
    const auto entries = KIV_TRY(with_context(fmt::format("of what lies in {}", folder.native()),
                                              os::list_directory(folder)));
    for (const os::DirectoryEntry& entry : entries) {
      if (entry.type == os::FileType::directory) {
        folders.push_back(entry.path);
      } else if (entry.type != os::FileType::symlink) {
        KIV_TRY(drop(entry.path));
      }
    }
  }
  KIV_TRY(drop(root));
  return {};
}

// How others come to reach the home, by its mode or by its lists, in words for a line about it:
// empty where its mode says it; none where they do not.
struct HomeOpening {
  std::optional<std::string> reach;    // Anything at all.
  std::optional<std::string> writing;  // Its writing, or that of what is made in it.
};

Result<HomeOpening> opening_of(const Path& root, const os::FileInfo& found) {
  const os::Acl access = KIV_TRY(os::read_acl(root, os::AclKind::access));
  const os::Acl for_new = KIV_TRY(os::read_acl(root, os::AclKind::for_new));
  Others others;
  const auto given = [&](mode_t wanted) -> std::optional<std::string> {
    if (auto through = others.beyond_mode(found.group, found.mode, access, wanted, Place::home)) {
      return through;
    }
    if (!for_new.mode) return std::nullopt;
    return others.given(found.group, *for_new.mode, for_new, wanted, Place::home, "default ACL");
  };
  HomeOpening opening{.reach = given(S_IRWXO), .writing = given(S_IWOTH)};
  // Its own group counts, whoever is in it: the home is closed to it all the same.
  if (!opening.reach && (found.mode & S_IRWXG) != 0) opening.reach = std::string();
  return opening;
}

Result<> make_private(const Path& root, const Path& identity, const os::FileInfo& found) {
  constexpr mode_t others = S_IRWXG | S_IRWXO;
  const mode_t mode = found.mode;
  const auto opening = opening_of(root, found);
  if (!opening) {
    return refuse(
        refusal(root, fmt::format("has an access list that kiv cannot read: {}", opening.error())));
  }
  if (!opening->reach) return {};
  const bool written = opening->writing.has_value();
  // The way in that the lines name: its lists' where its mode keeps others out.
  const std::string through = opening->writing.value_or(*opening->reach);
  if (!is_kivs_to_close(root, identity)) {
    if (!written) return {};
    if (auto refused = refusal_of_entries(root)) return refuse(*std::move(refused));
    return refuse(refusal(root, fmt::format("is {:04o}{}, open to other accounts' writing, and "
                                            "holds what kiv did not make, so kiv leaves its mode "
                                            "as it is (take their writing away, or move what you "
                                            "keep there elsewhere)",
                                            mode, through)));
  }
  const mode_t private_mode = mode & ~others & 07777;
  if (const auto changed = os::set_mode(root, private_mode); !changed) {
    if (!written) {
      os::report("HOME_NOT_PRIVATE: {} is {:04o}{}, open to other accounts, and stays so: {}",
                 root.native(), mode, through, changed.error());
      return {};
    }
    return refuse(refusal(root, fmt::format("is {:04o}{}, open to other accounts' writing, and "
                                            "stays so: {}",
                                            mode, through, changed.error())));
  }
  if (written) {
    if (auto refused = refusal_of_entries(root)) {
      // So that the next run looks again, rather than take what is there for kiv's.
      std::ignore = os::set_mode(root, mode);
      return refuse(*std::move(refused));
    }
  }
  if (const auto dropped = drop_acls_within(root); !dropped) {
    std::ignore = os::set_mode(root, mode);
    return refuse(refusal(root, fmt::format("was {:04o}{}, open to other accounts, and kiv cannot "
                                            "take away the access list {}",
                                            mode, through, dropped.error())));
  }
  os::report("HOME_MADE_PRIVATE: {} was {:04o}{}, open to other accounts; it is now {:04o}",
             root.native(), mode, through, private_mode);
  return {};
}

// A service option as one directory name, percent-encoded.
std::string encode_adapter_option(std::string_view option) {
  const bool is_reserved = is_device_name(option);
  std::string name;
  for (const char c : option) {
    const bool is_plain = text::is_ascii_alnum(c) || c == '-' || c == '_';
    if (is_plain && !(is_reserved && name.empty())) {
      name += c;
    } else {
      name += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return name;
}

}  // namespace

Result<Home> Home::from_environment() {
  if (const auto chosen = os::env_text("KIV_HOME")) return Home(*chosen);
  if (const auto user_home = os::env_text("HOME")) return Home(Path(*user_home) / ".kiv-core");
  return fail("HOME must be set on Unix");
}

Result<> Home::create() const {
  if (auto refused = refusal_of_owner(root_)) return refuse(*std::move(refused));
  if (const auto found = os::file_info(root_); found && found->type == os::FileType::directory) {
    return make_private(root_, identity_dir(), *found);
  }
  // With a slash at its end the home would be its own parent, and be made with the usual mode.
  const Path directory = root_.has_filename() ? root_ : root_.parent_path();
  KIV_TRY(os::create_parent_directories(directory));
  KIV_TRY(os::create_directories(directory, 0700));
  // Another account can have made it first, in a parent that every account may write to.
  if (auto refused = refusal_of_owner(root_)) return refuse(*std::move(refused));
  return {};
}

Home Home::resolved() const {
  auto real = os::canonical(root_);
  return real ? Home(*std::move(real)) : *this;
}

Path Home::fenery_dir() const { return KeptPaths::folder(root_, KeptPaths::fenery); }

Path Home::resolve_perch_path(const PerchName& id) const {
  return KeptPaths::perch(root_, id, [&] {
    const auto parent = infer_parent(id);
    return parent ? os::join(nested_dir(*parent), id.component())
                  : os::join(root_, "fenery", id.component());
  });
}

Path Home::resolve_perch_path(const PerchName& id, const PerchName& parent) const {
  return nest_kind(id) == NestKind::none ? os::join(root_, "fenery", id.component())
                                         : os::join(nested_dir(parent), id.component());
}

Path Home::nested_dir(const PerchName& parent) const {
  return os::join(root_, "fenery", parent.component(), "nested");
}

Path Home::shells_dir(const PerchName& owner) const {
  return os::join(root_, "fenery", owner.component(), "shells");
}

Path Home::identity_dir() const { return KeptPaths::folder(root_, KeptPaths::identity); }
Path Home::epoch_file() const { return os::join(root_, "identity", "epoch"); }
Path Home::node_key_file() const { return KeptPaths::folder(root_, KeptPaths::node_key); }
Path Home::notifs_file() const { return os::join(root_, "identity", "notifs.db"); }
Path Home::roster_file() const { return os::join(root_, "identity", "roster.json"); }
Path Home::subnet_file() const { return os::join(root_, "identity", "subnet.json"); }
Path Home::visibility_file() const { return os::join(root_, "identity", "visibility.json"); }
Path Home::rotation_pending_file() const {
  return os::join(root_, "identity", "rotation-pending.json");
}

Path Home::trust_dir() const { return KeptPaths::folder(root_, KeptPaths::trust); }
Path Home::seals_file() const { return os::join(root_, "identity", "trust", "seals.json"); }
Path Home::enrollments_file() const {
  return os::join(root_, "identity", "trust", "enrollments.json");
}
Path Home::engine_room_file() const {
  return os::join(root_, "identity", "trust", "engine-room.json");
}
Path Home::seal_ceremony_gate_file() const {
  return os::join(root_, "identity", "trust", "seal-ceremony-gate.json");
}

Path Home::tracked_dir() const { return os::join(root_, "tracked"); }
Path Home::adapters_dir() const { return os::join(root_, "adapters"); }
Path Home::logs_dir() const { return os::join(root_, "logs"); }
Path Home::engine_room_cwd() const { return os::join(root_, "engineroom", "cwd"); }

Path Home::session_dir(const SessionKey& session) const {
  return os::join(root_, "sessions", session.component());
}

Path Home::resolve_service_dir(std::string_view option) const {
  return root_ / "services" / encode_adapter_option(option);
}

std::optional<std::string> refusal_of(const Home& home) { return refusal_of_owner(home.root()); }

Home kiv_home() {
  os::keep_files_private();
  auto home = Home::from_environment();
  if (!home) {
    os::report("{}", home.error());
    os::exit_process(os::fault_status);
  }
  // Whatever needs to write there will report it in its own words, but for a home of another
  // account's, or one that others could change under it, which no command is to use at all.
  const auto created = home->create();
  std::optional<std::string> refused;
  if (!created) {
    // Where it could not be made, another account may have made it meanwhile.
    refused = created.error().code == home_refused ? created.error().text
                                                   : refusal_of_owner(home->root());
  }
  if (refused) {
    os::report("{}", *refused);
    os::exit_process(os::fault_status);
  }
  return *std::move(home);
}

}  // namespace kiv::home
