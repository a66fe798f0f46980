#include "core/home/address_registry.h"

#include <algorithm>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "base/os/file.h"
#include "base/os/folder_watch.h"
#include "base/os/process_identity.h"
#include "base/os/set_aside.h"
#include "base/text/quote.h"
#include "core/home/liveness.h"
#include "core/home/roster_wait.h"
#include "core/home/tuning.h"

namespace kiv::home {
namespace {

constexpr std::string_view statement_budget = "sqlite_busy_handler_per_statement";

template <class T>
std::string outcome_of(const Result<T>& result) {
  if (!result) return fmt::format("Err({})", text::quote(result.error().text));
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Ok({})", text::quote(*result));
  } else {
    return "Ok";
  }
}

// Runs a step that returns a Result as one stage of the trace.
template <class Step>
auto traced(std::string_view stage, std::string_view budget, Step step) {
  RosterWait wait(stage, budget);
  auto result = step();
  wait.finish("outcome={}", outcome_of(result));
  return result;
}

Path registry_file(const Home& home) { return home.fenery_dir() / ".registry"; }

// Held shared while the registry's files are opened by their names, and alone while a damaged
// registry is set aside: a process that opened a new file's log in between would have it renamed
// away under it, and write on in a log that nobody else reads.
Path renewal_lock(const Home& home) { return Path(registry_file(home).native() + ".lock"); }

Result<sqlite::Database> open_registry_as_it_is(const Home& home) {
  std::ignore = os::create_directories(home.fenery_dir());
  const auto opening = KIV_TRY(lock_patiently(renewal_lock(home), {.shared = true}));
  auto registry = KIV_TRY(
      traced("sqlite.open", "none", [&] { return sqlite::Database::open(registry_file(home)); }));
  KIV_TRY(tune_connection(registry));
  KIV_TRY(traced("sqlite.schema", statement_budget, [&] {
    return registry.execute(
        "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL,"
        " pid INTEGER NOT NULL, started TEXT NOT NULL)");
  }));
  return registry;
}

// SQLite says a file is damaged as `invalid_data`; so do a few other failures, which a check of
// the whole file tells apart.
bool is_damaged(const Error& error, const Home& home) {
  if (error.kind != ErrorKind::invalid_data) return false;
  auto registry = sqlite::Database::open(registry_file(home));
  if (!registry) return false;
  if (const auto tuned = registry->tune({.busy_timeout = lock_patience()}); !tuned) {
    return tuned.error().kind == ErrorKind::invalid_data;
  }
  const auto checked = registry->value<std::string>("PRAGMA quick_check");
  return !checked ? checked.error().kind == ErrorKind::invalid_data : *checked != "ok";
}

// The registry holds only the ports of listeners, which register again as they start: a damaged
// one is set aside, under a lock so that no two processes set aside one another's new file.
Result<> renew_if_damaged(const Home& home, const Error& error) {
  const Path file = registry_file(home);
  const auto lock = KIV_TRY(lock_patiently(renewal_lock(home)));
  if (!is_damaged(error, home)) return {};
  KIV_TRY(os::set_aside_damaged(file, error.text, {"-wal", "-shm"}));
  return {};
}

// Gives what `use` gives on the registry, which it makes anew once if it finds it damaged.
template <class Use>
auto with_registry(const Home& home, Use use) -> decltype(use(std::declval<sqlite::Database&>())) {
  const auto attempt = [&]() -> decltype(use(std::declval<sqlite::Database&>())) {
    auto registry = KIV_TRY(open_registry_as_it_is(home));
    return use(registry);
  };
  auto outcome = attempt();
  if (outcome || outcome.error().kind != ErrorKind::invalid_data) return outcome;
  KIV_TRY(renew_if_damaged(home, outcome.error()));
  return attempt();
}

Result<sqlite::Database> open_registry(const Home& home) {
  return with_registry(home, [](sqlite::Database& registry) -> Result<sqlite::Database> {
    return std::move(registry);
  });
}

Result<std::string> select_address(sqlite::Database& registry, const PerchName& id) {
  return traced("sqlite.select_address", statement_budget, [&] {
    return registry.value<std::string>("SELECT address FROM agents WHERE id = ?1", id.str());
  });
}

struct Row {
  std::string id;
  os::Pid pid;
  std::string address;
};

// Drops the stale rows and gives the others back, so that a look-up needs no second reading.
Result<std::vector<Row>> drop_stale_rows(const Home& home, sqlite::Database& registry) {
  const auto rows = KIV_TRY(
      registry.rows<std::string, os::Pid, std::string>("SELECT id, pid, address FROM agents"));
  std::vector<Row> kept;
  for (const auto& [id, pid, address] : rows) {
    const auto name = PerchName::parse(id);
    if (name && is_registry_entry_alive(home, *name, pid)) {
      kept.push_back({id, pid, address});
      continue;
    }
    // The pid spares a row that a new listener has written since.
    KIV_TRY(registry.execute("DELETE FROM agents WHERE id = ?1 AND pid = ?2", id, pid));
  }
  return kept;
}

// The rows as the last reading left them, in a process that keeps its connections open: read again
// once the kernel tells of a write to the registry's files, or of one of them made, moved or
// removed, so that a send does not read and sweep every row of a registry that has not changed.
// A row found is checked against its process each time, as a reading would check it.
class KeptRows {
 public:
  static KeptRows& shared() {
    static auto* const kept = new KeptRows;
    return *kept;
  }

  // The row of `id`, none where it has none. None for the whole where the registry cannot be
  // watched or read, and must be read as it stands.
  std::optional<std::optional<Row>> find(const Home& home, const PerchName& id) {
    std::lock_guard lock(mutex_);
    if (!watched(home)) return std::nullopt;
    if (!rows_) {
      auto registry = lend(registry_file(home), [&home] { return open_registry(home); });
      if (!registry) return std::nullopt;
      auto rows = drop_stale_rows(home, **registry);
      if (!rows) return std::nullopt;
      rows_ = *std::move(rows);
    }
    const auto row = std::ranges::find(*rows_, id.str(), &Row::id);
    if (row == rows_->end()) return std::optional<Row>();
    return std::optional(*row);
  }

 private:
  // Sets the watch, or takes what it has seen: false where there is none.
  bool watched(const Home& home) {
    const Path folder = home.fenery_dir();
    if (folder != folder_) {
      watch_.reset();
      folder_ = folder;
    }
    if (!watch_) {
      rows_.reset();
      auto watch = os::FolderWatch::open();
      std::ignore = os::create_directories(folder);
      if (!watch || !watch->add_contents(folder)) return false;
      watch_ = *std::move(watch);
      return true;
    }
    const auto changes = watch_->take();
    if (!changes) {
      rows_.reset();
      return true;
    }
    for (const os::FolderWatch::Change& change : *changes) {
      if (change.folder_gone) {
        watch_.reset();
        rows_.reset();
        return false;
      }
      if (is_the_registrys(change.name)) rows_.reset();
    }
    return true;
  }

  // The database and its log; not the lock files, nor the memory that SQLite maps, which are
  // written as the registry is only read.
  static bool is_the_registrys(std::string_view name) {
    return name == ".registry" || name == ".registry-wal" || name == ".registry-journal";
  }

  std::mutex mutex_;
  Path folder_;
  std::optional<os::FolderWatch> watch_;
  std::optional<std::vector<Row>> rows_;
};

}  // namespace

Result<> register_address(const Home& home, const PerchName& id, std::string_view address,
                          os::Pid pid, const os::Clock& clock) {
  return with_registry(home, [&](sqlite::Database& registry) -> Result<> {
    KIV_TRY(registry.execute(
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
        id.str(), address, pid, std::to_string(clock.now_secs())));
    return {};
  });
}

Result<> unregister_address(const Home& home, const PerchName& id) {
  return with_registry(home, [&](sqlite::Database& registry) -> Result<> {
    KIV_TRY(registry.execute("DELETE FROM agents WHERE id = ?1", id.str()));
    return {};
  });
}

std::optional<std::string> lookup_address(const Home& home, const PerchName& id) {
  RosterWait wait("sqlite.lookup_address", statement_budget);
  wait.progress("endpoint={} producer=opening_registry", text::quote(id.str()));
  auto registry = open_registry(home);
  if (!registry) {
    wait.finish("outcome=open_error error={}", text::quote(registry.error().text));
    return std::nullopt;
  }
  const auto address = select_address(*registry, id);
  wait.finish("outcome={} producer=query_returned", outcome_of(address));
  return address ? std::optional(*address) : std::nullopt;
}

std::optional<os::Pid> lookup_pid(const Home& home, const PerchName& id) {
  auto registry = open_registry(home);
  if (!registry) return std::nullopt;
  const auto pid = registry->value<os::Pid>("SELECT pid FROM agents WHERE id = ?1", id.str());
  return pid ? std::optional(*pid) : std::nullopt;
}

std::optional<std::string> resolve_address(const Home& home, const PerchName& id) {
  if (keeps_connections_open()) {
    if (const auto kept = KeptRows::shared().find(home, id)) {
      if (!*kept) return std::nullopt;
      const Row& row = **kept;
      if (!is_registry_entry_alive(home, id, row.pid)) {
        // As a reading would sweep it; the watch then has the registry read again.
        if (auto registry = lend(registry_file(home), [&home] { return open_registry(home); })) {
          std::ignore = (*registry)->execute("DELETE FROM agents WHERE id = ?1 AND pid = ?2",
                                             row.id, row.pid);
        }
        return std::nullopt;
      }
      return os::is_process_alive(row.pid) ? std::optional(row.address) : std::nullopt;
    }
  }
  auto book = AddressBook::open(home);
  return book ? book->resolve(id) : std::nullopt;
}

// A process that keeps its connections open looks up a send's target without opening the registry
// and reading its schema each time.
Result<AddressBook> AddressBook::open(const Home& home) {
  return AddressBook(home,
                     KIV_TRY(lend(registry_file(home), [&home] { return open_registry(home); })));
}

std::optional<std::string> AddressBook::resolve(const PerchName& id) {
  const auto kept = drop_stale_rows(*home_, *registry_);
  if (!kept) return lookup_live(id);
  const auto row = std::ranges::find(*kept, id.str(), &Row::id);
  if (row == kept->end() || !os::is_process_alive(row->pid)) return std::nullopt;
  return row->address;
}

std::optional<std::string> AddressBook::lookup_live(const PerchName& id) {
  const auto row = registry_->row<std::string, os::Pid>(
      "SELECT address, pid FROM agents WHERE id = ?1", id.str());
  if (!row || !*row) return std::nullopt;
  const auto& [address, pid] = **row;
  return os::is_process_alive(pid) ? std::optional(address) : std::nullopt;
}

Result<> AddressBook::drop(const PerchName& id, std::string_view address) {
  KIV_TRY(
      registry_->execute("DELETE FROM agents WHERE id = ?1 AND address = ?2", id.str(), address));
  return {};
}

std::optional<std::string> AddressBook::lookup(const PerchName& id) {
  const auto address = select_address(*registry_, id);
  return address ? std::optional(*address) : std::nullopt;
}

}  // namespace kiv::home
