// The names of an enumeration: its TOML form, and its text anywhere else.
//
//   const toml::Names<Start>& shape_of(toml::For<Start>) {
//     static const toml::Names<Start> names{{Start::boot, "boot"}, {Start::bind, "bind"}};
//     return names;
//   }
//
//   toml::name_of(Start::boot);  // "boot"
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/toml/fwd.h"

namespace kiv::toml {

// Lists every enumerator, and they count from zero. Names are matched exactly.
template <class Enum>
class Names {
 public:
  Names(std::initializer_list<std::pair<Enum, std::string_view>> names) : texts_(names.size()) {
    for (const auto& [value, text] : names) texts_.at(static_cast<std::size_t>(value)) = text;
  }

  // By the value of their enumerators.
  std::span<const std::string_view> texts() const { return texts_; }

 private:
  std::vector<std::string_view> texts_;
};

template <class Enum>
std::string_view name_of(Enum value) {
  return shape_of(For<Enum>{}).texts()[static_cast<std::size_t>(value)];
}

}  // namespace kiv::toml
