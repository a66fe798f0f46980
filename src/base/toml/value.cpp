/*
 * Looks up, names and orders parsed values, relying on the order of the variant's alternatives and
 * on each value's `place`.
 */
#include "base/toml/value.h"

#include <algorithm>

namespace kiv::toml {

const Value* Value::find(std::string_view key) const {
  const auto* table = as<Table>();
  if (!table) return nullptr;
  const auto entry = table->find(key);
  return entry == table->end() ? nullptr : &entry->second;
}

std::string_view Value::kind_name() const {
  // Indexed by the variant's alternative, so the order must follow `data`: index 3 is
  // std::int64_t, hence "integer".
  static constexpr std::string_view names[] = {"table", "array",   "string",  "integer",
                                               "float", "boolean", "datetime"};
  return names[data.index()];
}

bool Value::operator==(const Value& other) const { return data == other.data; }

// The result points into the table and is valid only while those entries live.
Entries in_written_order(const Table& table) {
  Entries entries;
  entries.reserve(table.size());
  for (const auto& entry : table) entries.push_back(&entry);
  // Stability keeps entries of equal place, such as SIZE_MAX, in key order.
  std::ranges::stable_sort(entries, {}, [](const auto* entry) { return entry->second.place; });
  return entries;
}

}  // namespace kiv::toml
