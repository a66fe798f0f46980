/*
 * Turns served names and lifetimes typed as text into checked values, and builds the localhost
 * URLs for a node and its entries. The entry and alias URLs extend the node URL, and each variable
 * path part is percent-encoded separately so that the joining slashes stay literal. Numbered names
 * are written and read back through the same extension split, so the two directions must change
 * together. The functions share no mutable state.
 */
#include "service/web/served_names.h"

#include <limits>

#include "base/json/json.h"
#include "base/text/escape.h"
#include "base/text/number.h"
#include "base/text/trim.h"
#include "base/text/unicode.h"
#include "core/protocol/web_names.h"

namespace kiv::web {
namespace {

struct Split {
  std::string_view stem;
  std::string_view extension;  // With its dot.
};

// Splits at the last dot, so "a.tar.gz" gives "a.tar" and ".gz". Both views point into the
// argument, which must outlive the result.
Split split_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  const auto parsed = text::parse_unsigned(digits);
  return parsed ? std::optional(*parsed) : std::nullopt;
}

}  // namespace

bool valid_name(std::string_view name) { return protocol::is_valid_served_name(name); }

Result<std::uint64_t, std::string> parse_ttl_ms(std::string_view text) {
  const std::string_view t = text::trim(text);
  const auto unit_at = t.find_first_not_of("0123456789");
  // Empty or blank input also ends here, since no non-digit is found.
  if (unit_at == std::string_view::npos) {
    return std::unexpected(fmt::format("ttl needs a unit (s, m, h, d): {}", t));
  }
  const auto count = unit_at == 0 ? std::nullopt : parse_decimal(t.substr(0, unit_at));
  if (!count) return std::unexpected(fmt::format("ttl must start with a count: {}", t));
  // The unit is everything after the digits, so "10 m" and "1.5h" are rejected as unknown units.
  const std::string_view unit = t.substr(unit_at);
  std::uint64_t factor = 0;
  if (unit == "s") factor = 1'000;
  if (unit == "m") factor = 60'000;
  if (unit == "h") factor = 3'600'000;
  if (unit == "d") factor = 86'400'000;
  if (factor == 0) {
    return std::unexpected(fmt::format("unknown ttl unit {} (want s, m, h, d)", json::quote(unit)));
  }
  // Dividing the maximum by the factor tests for overflow before the multiplication below can
  // wrap.
  if (*count == 0 || *count > std::numeric_limits<std::uint64_t>::max() / factor) {
    return std::unexpected(fmt::format("ttl out of range: {}", t));
  }
  return *count * factor;
}

std::string encode_url_segment(std::string_view text) { return text::percent_encode(text); }

std::string node_url(std::string_view label, std::uint16_t port) {
  return fmt::format("http://localhost:{}/{}", port, encode_url_segment(text::to_lower(label)));
}

std::string entry_url(std::string_view label, std::uint16_t port, const ServedEntry& entry) {
  std::string url = node_url(label, port);
  // An adapter takes precedence: the served name and kind are then ignored.
  if (entry.adapter) return url + "/a/" + encode_url_segment(*entry.adapter) + "/";
  url += "/f/" + encode_url_segment(entry.served_name);
  if (entry.kind == ServedKind::dir) url += '/';
  return url;
}

std::optional<std::string> alias_url(std::string_view label, std::uint16_t port,
                                     const ServedEntry& entry) {
  if (!entry.short_alias) return std::nullopt;
  return node_url(label, port) + "/" + encode_url_segment(entry.served_name) + "/";
}

std::string numbered_name(std::string_view requested, std::uint64_t number) {
  const Split split = split_extension(requested);
  return fmt::format("{}~{}{}", split.stem, number, split.extension);
}

std::optional<std::uint64_t> number_of(std::string_view name, std::string_view requested) {
  const Split wanted = split_extension(requested);
  const Split split = split_extension(name);
  if (split.extension != wanted.extension) return std::nullopt;
  // The last tilde counts, so a requested "a~1.txt" still matches "a~1~2.txt" and yields 2.
  const auto tilde = split.stem.rfind('~');
  if (tilde == std::string_view::npos || split.stem.substr(0, tilde) != wanted.stem) {
    return std::nullopt;
  }
  const std::string_view digits = split.stem.substr(tilde + 1);
  // Rejecting leading zeros gives each number one spelling: "notes~02.txt" is not taken for number
  // 2.
  if (digits.empty() || digits.starts_with('0')) return std::nullopt;
  return parse_decimal(digits);
}

}  // namespace kiv::web
