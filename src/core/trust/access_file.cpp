// Loading and locking the access store, and the baseline that stands in for an absent one.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/kept_texts.h"
#include "base/os/output.h"
#include "core/trust/access_store.h"

namespace kiv::trust {
namespace {

void announce_baseline(const Path& path) {
  os::report(
      "ACCESS_STORE_MINTED {} — no access store was present at first load in this process, so an "
      "EMPTY baseline was written (everything open that the chain leaves open). If this node had "
      "access rules, they are GONE: the store was removed while the daemon was down, and this "
      "mint replaced it. Re-apply them (`kiv endpoint access ...`); a restart cannot tell a wipe "
      "from a first boot.",
      path.native());
}

// The baseline never replaces a file, so it cannot undo a change that another process has just
// saved, and readers need not wait for the writers' lock. A node is given its store with its key,
// so only a node that has a key can have lost one; on a home with none it is a first boot, and
// nothing is said.
Result<> mint_baseline(const Path& path, bool node_has_key) {
  static std::mutex mutex;
  static std::set<Path> minted;
  const std::lock_guard guard(mutex);

  if (minted.contains(path)) {
    if (os::exists(path)) return {};  // Another thread came first.
    return fail("store was minted by this process and has since gone missing");
  }
  const Result<> written = os::atomic_write(path, json::write_pretty(AccessStore{}),
                                            {.replace = false, .create_parents = true});
  if (written) {
    minted.insert(path);
    if (node_has_key) announce_baseline(path);
  } else if (!os::exists(path)) {
    return fail(with_context("could not mint the baseline store", written.error()));
  }
  return {};
}

// The gate reads the store for every message, nearly always as it was: the last one parsed is kept
// by its text.
Result<AccessStore> parse_store(const std::string& text) {
  static std::mutex mutex;
  static auto* const last = new std::optional<std::pair<std::string, AccessStore>>;
  {
    const std::lock_guard lock(mutex);
    if (*last && (*last)->first == text) return (*last)->second;
  }
  AccessStore store = KIV_TRY(json::read<AccessStore>(text));
  const std::lock_guard lock(mutex);
  last->emplace(text, store);
  return store;
}

Result<AccessStore> read_or_mint(const Home& home, const Path& path) {
  if (const auto text = KIV_TRY(os::kept_texts::read_if_present(path))) {
    AccessStore store = KIV_TRY(parse_store(*text));
    store.origin = StoreOrigin::loaded;
    return store;
  }
  KIV_TRY(mint_baseline(path, os::exists(home.node_key_file())));
  return json::read<AccessStore>(KIV_TRY(os::read_file(path)));
}

// Fails with the reason alone.
Result<AccessStore> load_from(const Home& home, const Path& path) {
  Result<AccessStore> store = read_or_mint(home, path);
  if (!store) return store;
  store->migrate();
  for (const std::string& notice : retired_surface_notices(*store)) os::report("{}", notice);
  return *std::move(store);
}

auto unreadable(const Path& path, Error reason) {
  return fail(with_context("access store unreadable at " + path.native(), std::move(reason)));
}

}  // namespace

Path access_file(const Home& home) { return home.trust_dir() / "access.json"; }

Result<> write_first_access_store(const Home& home) {
  const Result<> written = os::atomic_write(access_file(home), json::write_pretty(AccessStore{}),
                                            {.replace = false, .create_parents = true});
  if (!written && os::exists(access_file(home))) return {};
  return written;
}

std::string AccessDegraded::text() const {
  return fmt::format("access store unreadable at {}: {}", path.native(), reason);
}

Result<AccessStore> AccessStore::load_checked(const Home& home) {
  const Path path = access_file(home);
  Result<AccessStore> store = load_from(home, path);
  if (!store) return unreadable(path, store.error());
  return store;
}

AccessStore AccessStore::peek(const Home& home) {
  return os::exists(access_file(home)) ? load(home) : AccessStore();
}

AccessStore AccessStore::load(const Home& home) {
  const Path path = access_file(home);
  Result<AccessStore> store = load_from(home, path);
  if (store) return *std::move(store);
  return AccessStore{.version = 0,
                     .origin = StoreOrigin::husk,
                     .degraded = AccessDegraded{.path = path, .reason = store.error().text}};
}

Result<> AccessStore::writable() const {
  if (!is_husk()) return {};
  return fail(
      ErrorKind::invalid_data,
      "ACCESS_HUSK_UNWRITABLE: refusing to write {} from an empty document — the store could not "
      "be read ({}), so this write would replace every rule it holds with nothing. Repair the "
      "file, or move it aside to start from an empty store on purpose; nothing was written.",
      degraded->path.native(), degraded->reason);
}

Result<json::Locked<AccessStore>> AccessStore::lock(const Home& home) {
  const json::Store file{.path = access_file(home)};
  Result<os::FileLock> held = json::lock_store(file);
  if (!held) return unreadable(file.path, with_context("could not lock it", held.error()));
  AccessStore store = KIV_TRY(load_checked(home));
  return json::Locked(file, std::move(*held), std::move(store));
}

}  // namespace kiv::trust
