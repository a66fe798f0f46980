// A record kept in a JSON file that several processes share.
//
//   json::Store contacts_store(const Home& home) { return {.path = home / "contacts.json"}; }
//
//   Result<bool> forget(const Home& home, const EndpointId& id) {
//     return json::update_store<Contacts>(contacts_store(home),
//                                         [&](Contacts& contacts) { return contacts.remove(id); });
//   }
//
// The file is only ever replaced whole, so readers take no lock. An absent file reads as `T{}`.
// Errors are the system's or the reader's own, and do not name the file unless the Store asks.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json/json.h"
#include "base/os/file_lock.h"
#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::json {

struct Store {
  Path path;
  // A file that is damaged or unreadable is an error and is left as it is. A lenient store, which
  // holds only what can be learnt again, reads it as `T{}` and replaces it at the next change.
  bool lenient = false;
  Layout layout = Layout::pretty;
  bool final_line_feed = false;
  // Exactly these permission bits; otherwise 0666 cut by the umask.
  std::optional<mode_t> mode;
  // The new content is on the disk before it replaces the old.
  bool durable = false;
  // What a crash of the machine may lose (see os::WriteOptions).
  bool may_be_lost = false;
  // For a file replaced often (see os::WriteOptions).
  bool made_ahead = false;
  // Otherwise the file's directory must exist.
  bool create_parents = true;
  // The file that writers lock. When empty, "<path>.lock".
  Path lock;
  // A failed load says which file it is, and that it was left as it is.
  bool names_file = false;
  // When not empty, it and ": " stand before the text of every error.
  std::string_view error_context;
};

namespace detail {

Result<bool> load(const Store& store, const Codec& codec, void* record);
Result<> save(const Store& store, std::string text);

template <class T>
inline constexpr bool is_result = false;
template <class T, class E>
inline constexpr bool is_result<Result<T, E>> = true;

template <class T>
struct Updated {
  using Type = Result<T>;
};
template <class T>
struct Updated<Result<T>> {
  using Type = Result<T>;
};

}  // namespace detail

// None for an absent file, and for the damaged file of a lenient store.
template <class T>
Result<std::optional<T>> load_store_if_present(const Store& store) {
  T record{};
  if (!KIV_TRY(detail::load(store, detail::codec_of<T>(), &record))) return std::optional<T>();
  return std::optional<T>(std::move(record));
}

// For a small record whose readers never fail: none when it is absent, unreadable or damaged.
template <class T>
std::optional<T> load_if_readable(const Path& path) {
  return load_store_if_present<T>({.path = path}).value_or(std::nullopt);
}

// Never fails for a lenient store.
template <class T>
Result<T> load_store(const Store& store) {
  std::optional<T> record = KIV_TRY(load_store_if_present<T>(store));
  return record ? std::move(*record) : T{};
}

// Replaces the file without taking the lock: for a file with one writer, or under `lock_store`.
// A record with `Result<> writable() const` may refuse to be written.
template <class T>
Result<> save_store(const Store& store, const T& record) {
  if constexpr (requires { record.writable(); }) KIV_TRY(record.writable());
  return detail::save(store, json::write(record, store.layout));
}

// Waits for the writers' lock. For a change that spans several files; otherwise see below.
Result<os::FileLock> lock_store(const Store& store);

// A record and the lock under which it was loaded: for a change that saves in steps, or that must
// tell a failed load from a failed save. Nothing is written but by `save`.
template <class T>
class Locked {
 public:
  Locked(Store store, os::FileLock lock, T record)
      : store_(std::move(store)), lock_(std::move(lock)), record_(std::move(record)) {}

  T& operator*() { return record_; }
  T* operator->() { return &record_; }
  const T& operator*() const { return record_; }
  const T* operator->() const { return &record_; }
  Result<> save() const { return save_store(store_, record_); }

 private:
  Store store_;
  os::FileLock lock_;
  T record_;
};

// Locks, loads, calls `change(T&)` and saves. A change that leaves the record as it was writes
// nothing, nor does one that returns a failed Result. What `change` returns is passed on:
//
//   void or Result<>   ->  Result<>
//   R or Result<R>     ->  Result<R>
//   Result<R, Own>     ->  Result<Result<R, Own>>, the outer error being the store's
//
// `change` must not update the same store: it would wait for itself.
template <class T, class Change, class Returned = std::invoke_result_t<Change&, T&>>
typename detail::Updated<Returned>::Type update_store(const Store& store, Change&& change) {
  const os::FileLock lock = KIV_TRY(lock_store(store));
  T record = KIV_TRY(load_store<T>(store));
  const std::string before = json::write(record, store.layout);
  const auto save_if_changed = [&]() -> Result<> {
    std::string after = json::write(record, store.layout);
    return after == before ? Result<>() : detail::save(store, std::move(after));
  };

  if constexpr (std::is_void_v<Returned>) {
    change(record);
    return save_if_changed();
  } else {
    Returned returned = change(record);
    bool succeeded = true;
    if constexpr (detail::is_result<Returned>) succeeded = returned.has_value();
    if (succeeded) KIV_TRY(save_if_changed());
    if constexpr (std::is_same_v<typename detail::Updated<Returned>::Type, Returned>) {
      return returned;
    } else {
      return Result<Returned>(std::in_place, std::move(returned));
    }
  }
}

}  // namespace kiv::json
