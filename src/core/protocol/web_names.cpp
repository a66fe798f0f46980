/*
 * Answers two independent questions about a name in a web address. "docs" is valid as a segment
 * and also reserved, so a caller that cares about both must ask both.
 */
#include "core/protocol/web_names.h"

#include <algorithm>

#include "base/text/ascii.h"
#include "base/text/trim.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::protocol {

bool is_valid_served_name(std::string_view name) {
  for (const char32_t c : text::Scalars(name)) {
    if (text::is_control(c) || c == '/' || c == ':' || c == '\\') return false;
  }
  // The loop finds nothing to refuse in an empty name, so the blank test turns it away.
  return !text::is_blank(name) && name != "." && name != "..";
}

bool is_reserved_web_facet(std::string_view name) {
  static constexpr std::string_view facets[] = {"a", "f", "m", "bin", "docs", "install"};
  return std::ranges::any_of(facets, [&](std::string_view facet) {
    return text::equals_ignoring_ascii_case(name, facet);
  });
}

}  // namespace kiv::protocol
