// How the records of this module that fill one file of the state home are read and changed.
//
//   const bool is_member = RosterStore::load(home).is_member(subnet, node);
//   KIV_TRY(SubnetStore::update(home, [&](SubnetStore& store) { return store.remove(name); }));
#pragma once

#include <utility>

#include "base/json/store.h"
#include "core/home/home.h"

namespace kiv::trust {

// Names the file and its damage on standard error, once in each process.
void report_unreadable_store(const Path& file, const Error& error);

// `Record::file(home)` says where the record lies and how it is written.
template <class Record>
struct Stored {  // NOLINT(bugprone-crtp-constructor-accessibility): records are aggregates.
  // For answering questions: a file that is absent reads as empty, and so does a damaged one,
  // which is reported.
  static Record load(const Home& home) {
    auto record = load_checked(home);
    if (record) return *std::move(record);
    report_unreadable_store(Record::file(home).path, record.error());
    return Record{};
  }

  // Fails on a damaged file, unless the store is lenient.
  static Result<Record> load_checked(const Home& home) {
    return json::load_store<Record>(Record::file(home));
  }

  // The only way to write: json::update_store, which fails wherever load_checked does.
  template <class Change>
  static auto update(const Home& home, Change&& change) {
    return json::update_store<Record>(Record::file(home), std::forward<Change>(change));
  }
};

}  // namespace kiv::trust
