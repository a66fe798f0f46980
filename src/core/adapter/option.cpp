#include "core/adapter/option.h"

#include "base/text/split.h"

namespace kiv::adapter {

OptionParts split_option(std::string_view option) {
  const auto halves = text::split_once(option, ":");
  return halves ? OptionParts{halves->before, halves->after} : OptionParts{option};
}

bool adapter_parent_matches(std::string_view option, std::string_view adapter) {
  return split_option(option).adapter == adapter;
}

bool may_enter_path(std::string_view part) {
  return part != ".." && !part.contains('/') && !part.contains('\0');
}

}  // namespace kiv::adapter
