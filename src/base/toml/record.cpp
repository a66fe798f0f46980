/*
 * Reads, writes and searches records through their field lists, knowing the record itself only as
 * an untyped pointer. That pointer must therefore be to the type the spec's functions expect.
 * Reading goes by key for tables and by position for arrays, and leaves fields that are not given
 * at the defaults they already hold.
 */
#include "base/toml/record.h"

#include <algorithm>

#include "base/text/split.h"

namespace kiv::toml::detail {
namespace {

const FieldSpec* field_named(const RecordSpec& spec, std::string_view key) {
  const auto field = std::ranges::find(spec.fields, key, &FieldSpec::name);
  return field == spec.fields.end() ? nullptr : &*field;
}

ReadResult<> read_by_key(const RecordSpec& spec, const Value& value, Origin origin, void* record) {
  const auto read_entry = [&](const std::string& key, const Value& item) -> ReadResult<> {
    const FieldSpec* field = field_named(spec, key);
    // Unknown keys are no error when reading; `RecordSpec::search` is what reports them.
    if (!field) return {};
    return field->read(item, {origin, field->integer_name}, record);
  };
  KIV_TRY(read_entries(value, {origin}, fmt::format("struct {}", spec.name), read_entry));

  // Runs after the entries, so a fault in a key that is present is reported before a missing one.
  for (const FieldSpec& field : spec.fields) {
    if (field.presence == Presence::required && !value.find(field.name)) {
      return refuse(value, fmt::format("missing field `{}`", field.name));
    }
  }
  return {};
}

ReadResult<> read_by_position(const RecordSpec& spec, const Value& value, Origin origin,
                              void* record) {
  const Array& items = *value.as<Array>();
  const std::size_t count = spec.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    const FieldSpec& field = spec.fields[i];
    if (i < items.size()) {
      KIV_TRY(field.read(items[i], {origin, field.integer_name}, record));
    } else if (field.presence == Presence::required) {
      // With three required fields and two items this says "invalid length 2, expected struct S
      // with 3 elements" for a record S.
      return refuse(value, fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                       spec.name, count));
    }
  }
  // Surplus items are refused only when reading from a value; from text they are passed over.
  if (origin == Origin::value && items.size() > count) {
    return refuse(value,
                  fmt::format("invalid length {}, expected fewer elements in array", items.size()));
  }
  return {};
}

// Under the path `a`, an unknown `b` is labelled `[a.b]` if it is a table and `[a].b` otherwise.
std::string label_of(const std::string& key, const Value& value, const KeySearch& search) {
  const bool is_table = value.as<Table>();
  if (search.path.empty()) return is_table ? "[" + key + "]" : key;
  const std::string table = text::join(search.path, ".");
  return is_table ? fmt::format("[{}.{}]", table, key) : fmt::format("[{}].{}", table, key);
}

}  // namespace

// The path holds views, so the key must outlive the call. It is popped again so that the next
// sibling starts from the same path.
void search_under(std::string_view key, const Value& value, Searcher searcher, KeySearch& search) {
  search.path.push_back(key);
  searcher(value, search);
  search.path.pop_back();
}

ReadResult<> RecordSpec::read(const Value& value, Origin origin, void* record) const {
  return value.as<Array>() ? read_by_position(*this, value, origin, record)
                           : read_by_key(*this, value, origin, record);
}

Value RecordSpec::write(const void* record) const {
  Table table;
  for (const FieldSpec& field : fields) {
    if (auto value = field.write(record)) {
      // Counts only the fields written so far, so an omitted one leaves no gap and the output
      // follows the field list.
      value->place = table.size();
      table.emplace(field.name, *std::move(value));
    }
  }
  return {std::move(table)};
}

void RecordSpec::search(const Value& value, KeySearch& search) const {
  const auto* table = value.as<Table>();
  if (!table) return;
  for (const auto& [key, item] : *table) {
    if (const FieldSpec* field = field_named(*this, key)) {
      search_under(key, item, field->search, search);
    } else {
      // An unknown table is reported once as a whole, and its own keys are not searched.
      search.found.push_back(label_of(key, item, search));
    }
  }
}

}  // namespace kiv::toml::detail
