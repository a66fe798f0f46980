#include "core/home/shell_records.h"

#include <set>
#include <utility>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/file.h"
#include "base/os/file_lock.h"
#include "base/os/missing_files.h"
#include "base/text/ascii.h"
#include "base/text/number.h"
#include "base/text/recast.h"
#include "base/text/trim.h"
#include "core/home/perch.h"

namespace kiv::home {
namespace {

using namespace std::chrono_literals;

template <class T>
Result<T, ShellError> as_shell_io(Result<T> result) {
  return recast(std::move(result),
                [](const Error& error) { return fail(ShellErrorKind::io, "io: {}", error); });
}

Result<os::FileLock, ShellError> lock_shells(const Home& home, const PerchName& owner) {
  return as_shell_io(os::FileLock::acquire(home.shells_dir(owner) / ".shells.lock",
                                           {.deadline = 30s, .create_parents = true}));
}

// With a record in them or not.
std::vector<PerchName> instance_directories(const Home& home, const PerchName& owner) {
  std::vector<PerchName> names;
  // Most endpoints have no shells, and every message that one sends looks for them.
  const os::MissingFiles::Look look = os::MissingFiles::before(home.shells_dir(owner));
  if (look.known_missing) return names;
  const auto entries = os::list_directory(look.path);
  if (!entries) {
    if (entries.error().kind == ErrorKind::not_found) os::MissingFiles::found_missing(look);
    return names;
  }
  for (const os::DirectoryEntry& entry : *entries) {
    auto name = PerchName::parse(entry.name);
    if (name && entry.type == os::FileType::directory) names.push_back(*std::move(name));
  }
  return names;
}

std::optional<ShellInstance> read_instance(const Home& home, const PerchName& owner,
                                           const PerchName& id) {
  auto info = read_shell_info(Perch::of_shell(home, owner, id));
  if (!info) return std::nullopt;
  return ShellInstance{id, *std::move(info)};
}

Result<PerchName, ShellError> save_instance(const Home& home, const PerchName& owner,
                                            const ShellInstance& shell) {
  KIV_TRY(as_shell_io(write_shell_info(Perch::of_shell(home, owner, shell.id), shell.info)));
  return shell.id;
}

Result<PerchName> mint_shell_id(const Home& home, const PerchName& owner,
                                std::string_view adapter_name) {
  const std::string prefix = fmt::format("{}-", adapter_name.substr(0, adapter_name.find(':')));
  std::set<std::uint32_t> held;
  for (const PerchName& name : instance_directories(home, owner)) {
    const std::string_view digits = text::strip_prefix(name, prefix).value_or("");
    const auto number = text::parse_unsigned<std::uint32_t>(digits);
    if (number && text::all_bytes(digits, text::is_ascii_digit)) held.insert(*number);
  }
  std::uint32_t lowest = 0;
  while (held.contains(lowest)) ++lowest;
  return PerchName::parse(prefix + std::to_string(lowest));
}

Result<void, ShellError> require_free(const Home& home, const PerchName& owner,
                                      std::string_view alias) {
  if (!resolve_shell_ref(home, owner, alias)) return {};
  return fail(ShellErrorKind::alias_taken, "alias already in use: {}", alias);
}

struct HeldInstance {
  os::FileLock lock;
  ShellInstance shell;
};

Result<HeldInstance, ShellError> hold_instance(const Home& home, const PerchName& owner,
                                               std::string_view reference) {
  // Locking creates the directory, which a mistyped owner must not get.
  if (os::exists(home.shells_dir(owner))) {
    auto lock = KIV_TRY(lock_shells(home, owner));
    if (auto shell = resolve_shell_ref(home, owner, reference)) {
      return HeldInstance{std::move(lock), *std::move(shell)};
    }
  }
  return fail(ShellErrorKind::not_found, "no shell instance matches: {}", reference);
}

}  // namespace

const json::Shape<ShellInfo>& shape_of(json::For<ShellInfo>) {
  static const json::Shape<ShellInfo> shape{
      json::required("type", &ShellInfo::type),
      json::required("owner", &ShellInfo::owner),
      json::required("adapter_name", &ShellInfo::adapter_name),
      json::required("status", &ShellInfo::status),
      json::optional("alias", &ShellInfo::alias),
  };
  return shape;
}

std::optional<ShellInfo> read_shell_info(const Perch& shell) {
  auto info = json::load_if_readable<ShellInfo>(shell.info_file());
  if (info && info->type != ShellInfo{}.type) return std::nullopt;
  return info;
}

Result<> write_shell_info(const Perch& shell, const ShellInfo& info) {
  return json::save_store({.path = shell.info_file()}, info);
}

std::vector<ShellInstance> list_shells(const Home& home, const PerchName& owner) {
  std::vector<ShellInstance> shells;
  for (const PerchName& id : instance_directories(home, owner)) {
    if (auto shell = read_instance(home, owner, id)) shells.push_back(*std::move(shell));
  }
  return shells;
}

std::optional<ShellInstance> resolve_shell_ref(const Home& home, const PerchName& owner,
                                               std::string_view reference) {
  if (const auto id = PerchName::parse(reference)) {
    if (auto shell = read_instance(home, owner, *id)) return shell;
  }
  for (ShellInstance& shell : list_shells(home, owner)) {
    if (shell.info.alias == reference) return std::move(shell);
  }
  return std::nullopt;
}

Result<PerchName, ShellError> spawn_record(const Home& home, const PerchName& owner,
                                           std::string_view adapter_name,
                                           const std::optional<std::string>& alias) {
  const auto lock = KIV_TRY(lock_shells(home, owner));
  if (alias) KIV_TRY(require_free(home, owner, *alias));
  const PerchName id = KIV_TRY(as_shell_io(mint_shell_id(home, owner, adapter_name)));
  return save_instance(
      home, owner,
      {id, {.owner = owner.str(), .adapter_name = std::string(adapter_name), .alias = alias}});
}

Result<PerchName, ShellError> rename_shell(const Home& home, const PerchName& owner,
                                           std::string_view reference, std::string_view alias) {
  auto [lock, shell] = KIV_TRY(hold_instance(home, owner, reference));
  if (shell.info.alias != alias) KIV_TRY(require_free(home, owner, alias));
  shell.info.alias = alias;
  return save_instance(home, owner, shell);
}

Result<PerchName, ShellError> teardown_shell(const Home& home, const PerchName& owner,
                                             std::string_view reference) {
  const auto [lock, shell] = KIV_TRY(hold_instance(home, owner, reference));
  KIV_TRY(as_shell_io(os::remove_tree(Perch::of_shell(home, owner, shell.id).dir())));
  return shell.id;
}

}  // namespace kiv::home
