// What goes into a statement's parameters and comes out of its columns.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kiv::sqlite {

// A real number, a blob, or text that is not UTF-8: nothing here writes those.
struct Unreadable {};

// NULL, an integer or a borrowed text.
using Value = std::variant<std::monostate, std::int64_t, std::string_view, Unreadable>;

inline Value to_value(std::nullopt_t) { return {}; }
inline Value to_value(std::string_view text) { return text; }
inline Value to_value(std::integral auto number) { return static_cast<std::int64_t>(number); }

template <class T>
Value to_value(const std::optional<T>& value) {
  return value ? to_value(*value) : Value();
}

// Each stores the value in `out`, or answers false when it has another type or is out of range.

inline bool read_value(const Value& value, std::string& out) {
  const auto* text = std::get_if<std::string_view>(&value);
  if (text) out = *text;
  return text != nullptr;
}

template <std::integral T>
bool read_value(const Value& value, T& out) {
  const auto* number = std::get_if<std::int64_t>(&value);
  if (!number) return false;
  out = static_cast<T>(*number);
  if constexpr (std::same_as<T, bool>) {
    return true;
  } else {
    return std::in_range<T>(*number);
  }
}

template <class T>
bool read_value(const Value& value, std::optional<T>& out) {
  out.reset();
  return std::holds_alternative<std::monostate>(value) || read_value(value, out.emplace());
}

}  // namespace kiv::sqlite
