// Where this node's listening endpoints can be reached: fenery/.registry, shared by all processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/os/clock.h"
#include "base/os/this_process.h"
#include "base/sqlite/database.h"
#include "core/home/home.h"
#include "core/home/lent_databases.h"

namespace kiv::home {

// `address` reads "127.0.0.1:4000". It replaces whatever the endpoint had registered.
Result<> register_address(const Home& home, const PerchName& id, std::string_view address,
                          os::Pid pid = os::own_pid(), const os::Clock& clock = os::system_clock());
// Having no address is no error.
Result<> unregister_address(const Home& home, const PerchName& id);

// The row as it stands. None also when the registry cannot be read.
std::optional<std::string> lookup_address(const Home& home, const PerchName& id);
std::optional<os::Pid> lookup_pid(const Home& home, const PerchName& id);

// The address to send to, after cleaning. None when the process that registered it has gone,
// whatever the endpoint's record says: by now the port may be someone else's.
std::optional<std::string> resolve_address(const Home& home, const PerchName& id);

// The registry held open for several look-ups in one command. Each reads it as it stands then.
class AddressBook {
 public:
  static Result<AddressBook> open(const Home& home);

  // As resolve_address and lookup_address.
  std::optional<std::string> resolve(const PerchName& id);
  std::optional<std::string> lookup(const PerchName& id);
  // Takes the endpoint's row out if it still names that address: one found to lead elsewhere.
  Result<> drop(const PerchName& id, std::string_view address);

 private:
  // The row as it stands, if its process lives: for when the sweep could not read the table.
  std::optional<std::string> lookup_live(const PerchName& id);

  AddressBook(const Home& home, LentDatabase registry)
      : home_(&home), registry_(std::move(registry)) {}

  const Home* home_;
  LentDatabase registry_;
};

}  // namespace kiv::home
