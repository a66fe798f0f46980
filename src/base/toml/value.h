// A TOML document as a tree that can be read, edited and merged. Copies are deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::toml {

struct Value;

// Walked in byte order of its keys.
template <class T>
using Map = std::map<std::string, T, std::less<>>;

using Table = Map<Value>;
using Array = std::vector<Value>;

// A date, a time or both, in TOML's normal form: 1979-05-27T07:32:00Z.
struct DateTime {
  std::string text;

  bool operator==(const DateTime&) const = default;
};

// A range of bytes in a document's text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
};

// `Value{"text"}`, `Value{Array{…}}`; `Value{}` is an empty table.
struct Value {
  std::variant<Table, Array, std::string, std::int64_t, double, bool, DateTime> data;

  // Where a parsed value stood. A section is its header, and a table without one is its key.
  Span span;
  // Orders the values of one table as their document or their record's field list did.
  std::size_t place = SIZE_MAX;

  // Null when the value is of another kind: `if (const auto* table = value.as<Table>())`.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&data);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&data);
  }

  // Null when this is no table, or has no such key.
  const Value* find(std::string_view key) const;

  // "table", "array", "string", "integer", "float", "boolean" or "datetime".
  std::string_view kind_name() const;

  // Compares the data alone.
  bool operator==(const Value& other) const;
};

using Entries = std::vector<const Table::value_type*>;

// The entries by their places. Those without one come last, in the order of their keys.
Entries in_written_order(const Table& table);

}  // namespace kiv::toml
