/*
 * Turns a tree into TOML text by two routes. One builds the form that fits on a line, recursing
 * through the `inline_form` overloads; the other appends sections to a shared string and falls
 * back on the first for everything that gets no header. Both go through entries in their written
 * order.
 */
#include <algorithm>
#include <cmath>

#include "base/text/ascii.h"
#include "base/text/split.h"
#include "base/toml/document.h"

namespace kiv::toml {
namespace {

std::string inline_form(const Value& value);

std::string inline_form(const std::string& string) {
  std::string out = "\"";
  for (const char c : string) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += text::is_ascii_control(c) ? fmt::format("\\u{:04X}", +c) : std::string{c};
    }
  }
  return out + '"';
}

// Unquoted, a key such as `a.b` would read back as two segments, and an empty key cannot be
// written at all.
std::string key_form(const std::string& key) {
  const auto is_bare = [](char c) { return text::is_ascii_alnum(c) || c == '_' || c == '-'; };
  return !key.empty() && text::all_bytes(key, is_bare) ? key : inline_form(key);
}

std::string pair_form(const Table::value_type& entry) {
  return key_form(entry.first) + " = " + inline_form(entry.second);
}

std::string inline_form(bool flag) { return flag ? "true" : "false"; }
std::string inline_form(std::int64_t number) { return std::to_string(number); }
std::string inline_form(const DateTime& moment) { return moment.text; }

// Keeps a float from reading back as an integer: -2.0 prints as `-2` and gains `.0`, while
// `1e+300` and `-inf` stay as they are.
std::string inline_form(double number) {
  const std::string digits = fmt::to_string(number);
  const bool reads_as_integer = std::isfinite(number) && digits.find_first_of(".e") == digits.npos;
  return reads_as_integer ? digits + ".0" : digits;
}

std::string inline_form(const Array& array) {
  std::vector<std::string> items;
  for (const Value& item : array) items.push_back(inline_form(item));
  return "[" + text::join(items, ", ") + "]";
}

std::string inline_form(const Table& table) {
  std::vector<std::string> pairs;
  for (const auto* entry : in_written_order(table)) pairs.push_back(pair_form(*entry));
  return pairs.empty() ? "{}" : "{ " + text::join(pairs, ", ") + " }";
}

// The lambda is a template, so overloads for built-in types are found only if they are declared
// above it.
std::string inline_form(const Value& value) {
  return std::visit([](const auto& data) { return inline_form(data); }, value.data);
}

bool is_table(const Value& value) { return value.as<Table>() != nullptr; }

// An empty array has no element to carry a header and would vanish as a section, and an array with
// even one item that is no table can only be written inline.
bool needs_header(const Value& value) {
  const auto* array = value.as<Array>();
  return is_table(value) || (array && !array->empty() && std::ranges::all_of(*array, is_table));
}

void append_header(std::string& out, std::string_view header) {
  if (!out.empty()) out += '\n';
  out += header;
  out += '\n';
}

// The prefix is the table's path with a final dot, or empty for the root.
void append_table(std::string& out, const Table& table, const std::string& prefix) {
  // Sections wait until the pairs are out, because a pair written after a header would belong to
  // that header's table.
  Entries sections;
  for (const auto* entry : in_written_order(table)) {
    if (needs_header(entry->second)) {
      sections.push_back(entry);
    } else {
      out += pair_form(*entry) + '\n';
    }
  }
  for (const auto* entry : sections) {
    const std::string path = prefix + key_form(entry->first);
    if (const auto* section = entry->second.as<Table>()) {
      append_header(out, "[" + path + "]");
      append_table(out, *section, path + '.');
      continue;
    }
    // A header such as `[list.inner]` belongs to the latest `[[list]]`, so each item is written
    // with all its subtables before the next one starts.
    for (const Value& item : *entry->second.as<Array>()) {
      append_header(out, "[[" + path + "]]");
      append_table(out, *item.as<Table>(), path + '.');
    }
  }
}

}  // namespace

std::string format(const Table& root) {
  std::string out;
  append_table(out, root, "");
  return out;
}

}  // namespace kiv::toml
