/*
 * Converts single values of a tree into C++ values, or refuses them with a message and the span of
 * the value at fault. What is accepted, and how it is described, depends on the origin carried in
 * `Reading`, mostly where date-times are concerned. Nested reads report through `read_entries`,
 * which stops at the first fault and adds its key to the path on the way out.
 */
#include "base/toml/reading.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/text/quote.h"
#include "base/text/split.h"

namespace kiv::toml::detail {
namespace {

// Read from text, a date-time passes for a table with this one key.
constexpr char date_time_key[] = "$datetime";

// Read from a value, a date-time passes for a string.
const std::string* string_in(const Value& value, Reading how) {
  const auto* moment = value.as<DateTime>();
  return moment && how.origin == Origin::value ? &moment->text : value.as<std::string>();
}

// Spells a number without an exponent, and adds `.0` to a whole one so that a message cannot show
// it as an integer: 2.0 prints as `2.0`, not `2`.
std::string in_decimal(double number) {
  if (std::isnan(number)) return "NaN";
  char buffer[400];  // The smallest double has 324 places.
  const auto written = std::to_chars(buffer, std::end(buffer), number, std::chars_format::fixed);
  const std::string digits(buffer, written.ptr);
  return std::isinf(number) || digits.contains('.') ? digits : digits + ".0";
}

std::string describe(const Value& value, Reading how) {
  // Asked first, so that a date-time read from a value is described as a string.
  if (const auto* string = string_in(value, how)) return "string " + text::quote(*string);
  if (const auto* flag = value.as<bool>()) return fmt::format("boolean `{}`", *flag);
  if (const auto* whole = value.as<std::int64_t>()) return fmt::format("integer `{}`", *whole);
  if (const auto* real = value.as<double>()) {
    return fmt::format("floating point `{}`", in_decimal(*real));
  }
  // A date-time read from text ends up here as a map, in keeping with the one-key table that
  // `read_entries` makes of it.
  return value.as<Array>() ? "sequence" : "map";
}

template <class T>
ReadResult<> read_unsigned(const Value& value, Reading how, std::string_view name, T& out) {
  if (!how.integer_name.empty()) name = how.integer_name;
  const auto* number = value.as<std::int64_t>();
  if (!number) return refuse_kind(value, how, name);
  // For u32 this refuses both -1 and 4294967296. For u64 only negative numbers can fail, since the
  // source is a signed 64-bit integer.
  if (!std::in_range<T>(*number)) {
    return refuse(value, fmt::format("invalid value: {}, expected {}", describe(value, how), name));
  }
  out = static_cast<T>(*number);
  return {};
}

void turn_dates_into_strings(Value& value) {
  if (const auto* moment = value.as<DateTime>()) {
    // The copy is complete before the assignment destroys the date-time that `moment` points to.
    value.data = std::string(moment->text);
  } else if (auto* array = value.as<Array>()) {
    for (Value& item : *array) turn_dates_into_strings(item);
  } else if (auto* table = value.as<Table>()) {
    for (auto& [key, item] : *table) turn_dates_into_strings(item);
  }
}

// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() <= 2) return "`" + text::join(names, "` or `") + "`";
  return "one of `" + text::join(names, "`, `") + "`";
}

// The position found doubles as the enumerator's value, so `names` must be in that order. `value`
// only lends its span to the error.
ReadResult<std::size_t> index_of(std::string_view name, std::span<const std::string_view> names,
                                 const Value& value) {
  const auto found = std::ranges::find(names, name);
  if (found != names.end()) return found - names.begin();
  return refuse(value, fmt::format("unknown variant `{}`, expected {}", name, one_of(names)));
}

ReadResult<> expect_empty(const Value& value) {
  const auto* table = value.as<Table>();
  const auto* array = value.as<Array>();
  if (!table && !array) {
    return refuse(value, fmt::format("expected table, found {}", value.kind_name()));
  }
  if (table ? table->empty() : array->empty()) return {};
  return refuse(value, fmt::format("expected empty {}", value.kind_name()));
}

ReadResult<> read_one(const std::string& key, const Value& value, const EntryReader& read_entry) {
  auto outcome = read_entry(key, value);
  // Errors travel from the inside out, so each level puts its key in front: `name` first, then
  // `adapter` before it, which makes `adapter.name`.
  if (!outcome) outcome.error().key_path.insert(outcome.error().key_path.begin(), key);
  return outcome;
}

}  // namespace

std::unexpected<TomlReadError> refuse(const Value& value, std::string message) {
  return fail(TomlReadError{std::move(message), value.span});
}

std::unexpected<TomlReadError> refuse_kind(const Value& value, Reading how,
                                           std::string_view expected) {
  return refuse(value,
                fmt::format("invalid type: {}, expected {}", describe(value, how), expected));
}

// Here as in the other overloads that can refuse, `out` is written only on success, so a refused
// value leaves the default in place.
ReadResult<> read_leaf(const Value& value, Reading how, std::string& out) {
  const auto* string = string_in(value, how);
  if (!string) return refuse_kind(value, how, "a string");
  out = *string;
  return {};
}

ReadResult<> read_leaf(const Value& value, Reading how, bool& out) {
  const auto* flag = value.as<bool>();
  if (!flag) return refuse_kind(value, how, "a boolean");
  out = *flag;
  return {};
}

ReadResult<> read_leaf(const Value& value, Reading how, std::uint32_t& out) {
  return read_unsigned(value, how, "u32", out);
}

ReadResult<> read_leaf(const Value& value, Reading how, std::uint64_t& out) {
  return read_unsigned(value, how, "u64", out);
}

// Accepts any value whole, with nothing to refuse. Only the copy has its dates turned into
// strings, at every depth.
ReadResult<> read_leaf(const Value& value, Reading how, Value& out) {
  out = value;
  if (how.origin == Origin::value) turn_dates_into_strings(out);
  return {};
}

ReadResult<std::size_t> read_name(const Value& value, Reading how,
                                  std::span<const std::string_view> names) {
  // Asks for a real string rather than using `string_in`, so a date-time is never looked up as a
  // name, whatever its origin.
  if (const auto* name = value.as<std::string>()) return index_of(*name, names, value);

  const auto* table = value.as<Table>();
  if (!table) {
    return refuse(value, how.origin == Origin::text
                             ? "wanted string or table"
                             : "invalid type: unit variant, expected string only");
  }
  // Both size checks must precede the use of `begin()`, which an empty table does not allow to be
  // dereferenced.
  if (table->empty()) return refuse(value, "wanted exactly 1 element, found 0 elements");
  if (table->size() > 1) return refuse(value, "wanted exactly 1 element, more than 1 element");

  const auto& [name, content] = *table->begin();
  // The name is checked before its content, so `{ wrong = 1 }` is reported as an unknown variant
  // and not for the 1.
  const std::size_t index = KIV_TRY(index_of(name, names, value));
  KIV_TRY(expect_empty(content));
  return index;
}

ReadResult<> read_entries(const Value& value, Reading how, std::string_view expected,
                          const EntryReader& read_entry) {
  if (const auto* moment = value.as<DateTime>(); moment && how.origin == Origin::text) {
    return read_one(date_time_key, Value{moment->text, value.span}, read_entry);
  }
  const auto* table = value.as<Table>();
  if (!table) return refuse_kind(value, how, expected);

  // The order decides which of several faults is reported, as the visit ends at the first. Values
  // go by the table's own order, text by the written one.
  if (how.origin == Origin::value) {
    for (const auto& [key, item] : *table) KIV_TRY(read_one(key, item, read_entry));
    return {};
  }
  for (const auto* entry : in_written_order(*table)) {
    KIV_TRY(read_one(entry->first, entry->second, read_entry));
  }
  return {};
}

}  // namespace kiv::toml::detail
