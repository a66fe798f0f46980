// How the records of this module that fill one file of the state home are read and changed.
//
//   const bool is_member = RosterStore::load(home).is_member(subnet, node);
//   KIV_TRY(SubnetStore::update(home, [&](SubnetStore& store) { return store.remove(name); }));
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "base/json/store.h"
#include "core/home/home.h"

namespace kiv::trust {

// Names the file and its damage on standard error, once in each process.
void report_unreadable_store(const Path& file, const Error& error, bool kept = false);

// A record whose file, should it be damaged, is read as what this process read from it before, as
// the daemon does with the subnets it serves, and not as empty.
template <class Record>
concept KeepsWhatItRead = Record::keeps_what_it_read;

// `Record::file(home)` says where the record lies and how it is written.
template <class Record>
struct Stored {  // NOLINT(bugprone-crtp-constructor-accessibility): records are aggregates.
  // For answering questions: a file that is absent reads as empty, and so does a damaged one,
  // which is reported.
  static Record load(const Home& home) {
    auto record = load_checked(home);
    if constexpr (KeepsWhatItRead<Record>) {
      return kept(Record::file(home).path, std::move(record));
    } else {
      if (record) return *std::move(record);
      report_unreadable_store(Record::file(home).path, record.error());
      return Record{};
    }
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

 private:
  static Record kept(const Path& path, Result<Record> record) {
    static std::mutex mutex;
    static std::map<Path, Record> read_before;
    const std::lock_guard lock(mutex);
    if (record) return read_before[path] = *std::move(record);
    const auto found = read_before.find(path);
    report_unreadable_store(path, record.error(), found != read_before.end());
    return found == read_before.end() ? Record{} : found->second;
  }
};

}  // namespace kiv::trust
