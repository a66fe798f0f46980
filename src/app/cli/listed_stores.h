// The stores whose rows a listing shows the user. Whoever asks a store a question may read a
// damaged file as empty, so that nothing is allowed by it; a listing that did so would tell of
// fewer rows than there are. A listing shows what it could read, names each file that it could not,
// with the damage, and fails. The file is left as it is.
//
//   ListedStores listed;
//   listed.check<trust::RosterStore>(home);
//   listed.check(trust::KnockStore::path(home), trust::KnockStore::load_checked(home));
//   ...print the listing...
//   return listed.status();
#pragma once

#include "base/os/path.h"
#include "base/text/result.h"
#include "core/home/home.h"

namespace kiv::cli {

class ListedStores {
 public:
  // A failed load is named at once, on standard error.
  template <class Record>
  void check(const Path& file, const Result<Record>& loaded) {
    if (!loaded) named(file, loaded.error());
  }

  // A store that says itself where its file lies (core/trust/stored.h).
  template <class Store>
  void check(const Home& home) {
    check(Store::file(home).path, Store::load_checked(home));
  }

  // 1 once a store could not be read.
  int status() const { return damaged_ ? 1 : 0; }

 private:
  void named(const Path& file, const Error& error);

  bool damaged_ = false;
};

}  // namespace kiv::cli
