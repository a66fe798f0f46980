// Private to this module: how each C++ type is read, written and searched for unknown keys.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/toml/names.h"
#include "base/toml/record.h"

namespace kiv::toml::detail {

// Holds for a type whose shape offers a spec(), and so selects the record codec below. For<T>{}
// stands in for the type, so no T has to be made.
template <class T>
concept HasFields = requires { shape_of(For<T>{}).spec(); };

// Strings, booleans, unsigned integers, and values that are carried as they are.
template <class T>
struct Codec {
  static ReadResult<> read(const Value& value, Reading how, T& out) {
    return read_leaf(value, how, out);
  }
  static Value write(const T& leaf) {
    // bool counts as an unsigned integral type in C++, so it is excluded here to stay a boolean.
    if constexpr (std::unsigned_integral<T> && !std::same_as<T, bool>) {
      // The value is stored as a signed 64-bit integer, so anything larger is written as
      // INT64_MAX.
      return {static_cast<std::int64_t>(std::min<std::uint64_t>(leaf, INT64_MAX))};
    } else {
      return Value{leaf};
    }
  }
  // A leaf has no keys inside it, so the search ends here.
  static void search(const Value&, KeySearch&) {}
};

template <class T>
  requires std::is_enum_v<T>
struct Codec<T> {
  static ReadResult<> read(const Value& value, Reading how, T& out) {
    // A refused name returns before the assignment and leaves `out` as it was.
    out = static_cast<T>(KIV_TRY(read_name(value, how, shape_of(For<T>{}).texts())));
    return {};
  }
  static Value write(T value) { return {std::string(toml::name_of(value))}; }
  static void search(const Value&, KeySearch&) {}
};

template <HasFields T>
struct Codec<T> {
  // Reading, writing and searching all go through this one description, so they work from the same
  // set of fields.
  static const RecordSpec& spec() { return shape_of(For<T>{}).spec(); }

  static ReadResult<> read(const Value& value, Reading how, T& out) {
    return spec().read(value, how.origin, &out);
  }
  static Value write(const T& record) { return spec().write(&record); }
  static void search(const Value& value, KeySearch& search) { spec().search(value, search); }
};

// TOML has no null: a field that holds none is left out before it gets here.
template <class T>
struct Codec<std::optional<T>> : Codec<T> {
  // emplace() makes the value before it is read, so the optional is engaged even if the read
  // fails. Searching is inherited from Codec<T>.
  static ReadResult<> read(const Value& value, Reading how, std::optional<T>& out) {
    return Codec<T>::read(value, how, out.emplace());
  }
  // value() throws for an empty optional, so the caller has to leave such a field out.
  static Value write(const std::optional<T>& present) { return Codec<T>::write(present.value()); }
};

template <class T>
struct Codec<std::vector<T>> {
  static ReadResult<> read(const Value& value, Reading how, std::vector<T>& out) {
    const auto* array = value.as<Array>();
    if (!array) return refuse_kind(value, how, "a sequence");
    // Cleared only once the kind is known to fit, so a value that is no array leaves the old items
    // in place.
    out.clear();
    // Each item is read in place. The first failure ends the read, with the earlier items and the
    // unfinished one still in `out`.
    for (const Value& item : *array) KIV_TRY(Codec<T>::read(item, how, out.emplace_back()));
    return {};
  }
  static Value write(const std::vector<T>& items) {
    Array array;
    for (const T& item : items) array.push_back(Codec<T>::write(item));
    return {std::move(array)};
  }
  static void search(const Value& value, KeySearch& search) {
    // Another kind of value is passed over without an error; refusing it is left to read.
    if (const auto* array = value.as<Array>()) {
      for (const Value& item : *array) Codec<T>::search(item, search);
    }
  }
};

template <class T>
struct Codec<Map<T>> {
  static ReadResult<> read(const Value& value, Reading how, Map<T>& out) {
    // Unlike the vector codec, this clears before the kind is checked, so a refusal also loses the
    // old entries.
    out.clear();
    return read_entries(value, how, "a map", [&](const std::string& key, const Value& item) {
      return Codec<T>::read(item, how, out[key]);
    });
  }
  static Value write(const Map<T>& entries) {
    Table table;
    for (const auto& [key, item] : entries) table.emplace(key, Codec<T>::write(item));
    return {std::move(table)};
  }
  static void search(const Value& value, KeySearch& search) {
    if (const auto* table = value.as<Table>()) {
      // The keys of a map are data, so none is judged here; the search goes on inside each item,
      // with its key handed along.
      for (const auto& [key, item] : *table) search_under(key, item, Codec<T>::search, search);
    }
  }
};

}  // namespace kiv::toml::detail
