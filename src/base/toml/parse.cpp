// When a document defines a key twice, toml++ names neither the key's table nor the place of the
// key. Both are worked out here, by parsing the text up to the key with a probe in its stead.
#include <algorithm>
#include <optional>

#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/toml/document.h"
#include "base/toml/syntax.h"

namespace kiv::toml {
namespace {

using syntax::find_unquoted;

constexpr std::string_view blanks = " \t";
constexpr std::string_view probe = "kiv-probe-for-the-enclosing-table";

// The key of a header or of a pair.
struct WrittenKey {
  std::vector<Span> segments;  // What stands between its dots.
  std::string_view ending;     // Completes the statement after a segment.
};

std::size_t line_start(std::string_view document, std::size_t offset) {
  const std::size_t start = document.substr(0, offset).rfind('\n') + 1;
  const bool after_mark = start == 0 && document.starts_with(syntax::byte_order_mark);
  return after_mark ? syntax::byte_order_mark.size() : start;
}

std::vector<Span> segments_from(std::string_view document, std::size_t begin) {
  std::vector<Span> segments;
  for (;;) {
    const std::size_t end = find_unquoted(document, ".=]", begin);
    const std::string_view name = text::trim(Span{begin, end}.of(document), blanks);
    const std::size_t name_begin = name.data() - document.data();
    segments.push_back({name_begin, name_begin + name.size()});
    if (!document.substr(end).starts_with('.')) return segments;
    begin = end + 1;
  }
}

WrittenKey key_of_header(std::string_view document, std::size_t stop) {
  std::size_t line = line_start(document, stop);
  // Some faults of a header are noticed only once its line break has been read.
  if (!syntax::parse(document.substr(0, line))) line = line_start(document, line - 1);
  const std::size_t bracket = document.find('[', line);
  if (document[bracket + 1] == '[') return {segments_from(document, bracket + 2), "]]"};
  return {segments_from(document, bracket + 1), "]"};
}

WrittenKey key_of_pair(std::string_view document, std::size_t stop) {
  std::size_t begin = line_start(document, stop);
  for (std::size_t next; (next = find_unquoted(document, "{,", begin)) < stop;) begin = next + 1;
  return {segments_from(document, begin), "=0"};
}

// Appends the keys that lead to the table which holds the probe.
bool find_probe(const Value& value, std::vector<std::string>& path) {
  if (const auto* array = value.as<Array>()) {
    return !array->empty() && find_probe(array->back(), path);
  }
  if (const auto* table = value.as<Table>()) {
    for (const auto& [key, child] : *table) {
      if (key == probe) return true;
      path.push_back(key);
      if (find_probe(child, path)) return true;
      path.pop_back();
    }
  }
  return false;
}

struct Clash {
  std::size_t segment;                            // The first that cannot be what it is taken for.
  std::optional<std::vector<std::string>> table;  // Where it lies; unknown in an inline table.
};

Clash locate_clash(std::string_view document, const WrittenKey& key, std::size_t stop) {
  for (std::size_t i = key.segments.size(); i-- > 0;) {
    const std::string_view before = document.substr(0, key.segments[i].begin);
    const auto root = syntax::parse(fmt::format("{}{}{}", before, probe, key.ending));
    if (std::vector<std::string> path; root && find_probe(*root, path)) return {i, path};
  }
  std::size_t i = 0;
  while (i + 1 < key.segments.size() && key.segments[i].end <= stop) ++i;
  return {i, std::nullopt};
}

// The name that a segment stands for, without its quotes and escapes.
std::string name_of(std::string_view segment) {
  const auto root = syntax::parse(fmt::format("{}=0", segment));
  const bool is_key = root && !root->as<Table>()->empty();
  return is_key ? root->as<Table>()->begin()->first : std::string(segment);
}

std::string duplicate_key(const std::string& name, const Clash& clash) {
  if (!clash.table) return fmt::format("duplicate key `{}`", name);
  if (clash.table->empty()) return fmt::format("duplicate key `{}` in document root", name);
  return fmt::format("duplicate key `{}` in table `{}`", name, text::join(*clash.table, "."));
}

// The kind of value that was there first, when the library's message is about a clash.
std::optional<std::string_view> kind_in_the_way(std::string_view complaint) {
  if (complaint.starts_with("cannot insert ")) return "inline table";
  const auto rest = text::strip_prefix(complaint, "cannot redefine existing ");
  if (!rest) return std::nullopt;
  const std::string_view kind = rest->substr(0, rest->find(' '));
  if (kind == "floating-point") return "float";
  return kind.starts_with("date") || kind == "time" ? "datetime" : kind;
}

TomlReadError reworded(const TomlReadError& error, std::string_view document) {
  // "Error while parsing table header: cannot redefine existing table 'a'"
  const auto halves = text::split_once(error.message, ": ");
  const auto kind = halves ? kind_in_the_way(halves->after) : std::nullopt;
  if (!kind) return error;

  const std::size_t stop = error.span.begin;
  const WrittenKey key = halves->before.ends_with("header") ? key_of_header(document, stop)
                                                            : key_of_pair(document, stop);
  const Clash clash = locate_clash(document, key, stop);
  const Span span = key.segments[clash.segment];
  if (clash.segment + 1 == key.segments.size() || kind == "table") {
    return {duplicate_key(name_of(span.of(document)), clash), span};
  }
  const Span dotted{key.segments.front().begin, span.end};
  return {fmt::format("dotted key `{}` attempted to extend non-table type ({})",
                      dotted.of(document), *kind),
          dotted};
}

}  // namespace

Result<Value> parse(std::string_view document) {
  auto root = syntax::parse(document);
  if (!root) return fail(reworded(root.error(), document).with_excerpt(document));
  return *std::move(root);
}

}  // namespace kiv::toml
