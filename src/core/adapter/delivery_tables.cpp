#include "core/adapter/delivery_tables.h"

#include <algorithm>

#include "base/text/pattern.h"

namespace kiv::adapter {

bool Inject::accepts_hook(bool is_idle) const {
  const auto& methods = is_idle ? idle : activity;
  return methods.empty() || std::ranges::find(methods, InjectMethod::hook) != methods.end();
}

std::optional<std::string_view> Hint::matched_keyword(std::string_view message) const {
  for (const std::string& keyword : keywords) {
    if (kiv::text::pattern_matches(keyword, regex, message)) return keyword;
  }
  return std::nullopt;
}

}  // namespace kiv::adapter
