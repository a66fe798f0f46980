// The names of an enumeration: its JSON form, and its text anywhere else.
//
//   const json::Names<Mode>& shape_of(json::For<Mode>) {
//     static const json::Names<Mode> names{{Mode::open, "open"}, {Mode::closed, "closed"}};
//     return names;
//   }
//
//   json::name_of(Mode::open);        // "open"
//   json::from_name<Mode>("closed");  // Mode::closed
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <typeinfo>

#include "base/json/form.h"

namespace kiv::json {
namespace detail {

struct Name {
  template <class Enum>
  Name(Enum value, std::string_view text) : value(static_cast<std::int64_t>(value)), text(text) {}

  std::int64_t value;
  std::string_view text;
};

struct EnumAccess {
  const std::type_info* type;
  std::int64_t (*get)(const void* object);
  void (*set)(void* object, std::int64_t value);
};

const Codec& enum_codec(const EnumAccess& access, std::span<const Name> names);
const Codec& with_fallback(const Codec& names, std::int64_t value);
const Codec& with_strings_only(const Codec& names);
std::string_view name_of(const Codec& names, std::int64_t value);
std::optional<std::int64_t> from_name(const Codec& names, std::string_view text);

}  // namespace detail

// Names are matched exactly. A value that is listed twice is written by its first name.
// {"open":null} reads as "open" does.
template <class Enum>
class Names : public Form<Enum> {
 public:
  Names(std::initializer_list<detail::Name> names)
      : Form<Enum>(detail::enum_codec({&typeid(Enum), get, set}, names)) {}

  // Reads every unknown name as `fallback`:
  //   static const auto names = json::Names<Mode>{...}.otherwise(Mode::closed);
  Names otherwise(Enum fallback) const {
    return Names(detail::with_fallback(this->codec(), get(&fallback)));
  }

  // Refuses the other spelling of a name, {"open":null}.
  Names strings_only() const { return Names(detail::with_strings_only(this->codec())); }

 private:
  explicit Names(const detail::Codec& codec) : Form<Enum>(codec) {}

  static std::int64_t get(const void* object) {
    return static_cast<std::int64_t>(detail::as<Enum>(object));
  }
  static void set(void* object, std::int64_t value) {
    detail::as<Enum>(object) = static_cast<Enum>(value);
  }
};

template <class Enum>
std::string_view name_of(Enum value) {
  const Names<Enum>& names = shape_of(For<Enum>{});
  return detail::name_of(names.codec(), static_cast<std::int64_t>(value));
}

template <class Enum>
std::optional<Enum> from_name(std::string_view text) {
  const Names<Enum>& names = shape_of(For<Enum>{});
  const auto value = detail::from_name(names.codec(), text);
  return value ? std::optional(static_cast<Enum>(*value)) : std::nullopt;
}

}  // namespace kiv::json
