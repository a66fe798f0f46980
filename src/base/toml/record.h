// Private to this module: a record's field list with the types taken out, and the walks over it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/toml/reading.h"

namespace kiv::toml::detail {

// What a search for unknown keys has found, and where it stands.
struct KeySearch {
  std::vector<std::string_view> path;
  std::vector<std::string> found;
};

using Searcher = void (*)(const Value& value, KeySearch& search);

void search_under(std::string_view key, const Value& value, Searcher searcher, KeySearch& search);

enum class Presence { required, defaulted, omittable };

struct FieldSpec {
  std::string_view name;
  Presence presence;
  std::function<ReadResult<>(const Value& value, Reading how, void* record)> read;
  std::function<std::optional<Value>(const void* record)> write;  // None leaves the key out.
  Searcher search;
  std::string_view integer_name;
};

struct RecordSpec {
  std::string_view name;
  std::vector<FieldSpec> fields;

  // Into a record that holds its defaults.
  ReadResult<> read(const Value& value, Origin origin, void* record) const;
  Value write(const void* record) const;
  void search(const Value& value, KeySearch& search) const;
};

}  // namespace kiv::toml::detail
