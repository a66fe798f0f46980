// The home's databases that nearly every command opens, held open by a process that lives long.
//
// SQLite keeps the index of a write-ahead log in shared memory while any connection has the file
// open. The first to open it clears that memory and rebuilds the index from the whole log, so a
// command that finds the file closed pays for every page of the log. While these are held, a
// command reads the index as it stands. Holding them takes no lock that a reader or writer waits
// for, and lets a writer that folds the log in start it again from its beginning.
#pragma once

#include <utility>

#include "base/sqlite/database.h"
#include "core/home/address_registry.h"
#include "core/home/home.h"

namespace kiv::mail {

class HeldDatabases {
 public:
  // Makes the files when they are missing. The connections are never used again, so the holder may
  // live on any thread.
  static Result<HeldDatabases> open(const Home& home);

 private:
  HeldDatabases(home::AddressBook registry, sqlite::Database index)
      : registry_(std::move(registry)), index_(std::move(index)) {}

  home::AddressBook registry_;
  sqlite::Database index_;
};

}  // namespace kiv::mail
