// How a user of a database's rows tells the very file that holds them.
#pragma once

#include <cstdint>

#include "base/os/file.h"

namespace kiv::home {

// A database's file, as a user that must come back to the very file tells it: its place on the
// disk, and the number that the file was given at random as it was made (SQLite's application_id;
// 0 where it was given none). A file made later under the same path may be given the old one's
// place once nothing holds the old one open; that it draws the old one's number too is a chance in
// four billion.
struct DatabaseFile {
  os::FileInfo identity;
  std::int32_t making = 0;

  bool is_same_file(const DatabaseFile& other) const {
    return making == other.making && identity.is_same_file(other.identity);
  }
};

}  // namespace kiv::home
