// Results as texts, so that a table of cases can give what it expects in one column.
#pragma once

#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "base/text/result.h"

namespace kiv::firewall::testing {

// The value, "ok" for none or one that has no text, or the failure's text after "error: ".
template <class T>
std::string shown(const Result<T>& result) {
  if (!result) return "error: " + result.error().text;
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (!fmt::is_formattable<T>::value) {
    return "ok";
  } else {
    return fmt::format("{}", *result);
  }
}

}  // namespace kiv::firewall::testing
