// One of an enumeration's names, or any other text, kept as it was read. A record that another
// release wrote, with a name that this one does not know, reads and writes back unchanged. Its
// JSON form is a string.
//
//   std::optional<json::Word<Mode>> mode;
//   if (record.mode == Mode::open) ...       // False for a name that Mode does not list.
//   record.mode = Mode::closed;
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/names.h"

namespace kiv::json {

template <class Enum>
class Word {
 public:
  Word() = default;  // The empty text, which no enumeration names.
  Word(Enum known) : known_(known) {}

  static Word of(std::string_view text) {
    if (const auto known = from_name<Enum>(text)) return *known;
    Word word;
    word.other_ = text;
    return word;
  }

  // None for a name that the enumeration does not list.
  std::optional<Enum> known() const { return known_; }
  std::string_view text() const { return known_ ? name_of(*known_) : std::string_view(other_); }

  bool operator==(Enum known) const { return known_ == known; }
  bool operator==(const Word&) const = default;

 private:
  std::optional<Enum> known_;
  std::string other_;  // Empty for a known name.
};

template <class Enum>
const Via<Word<Enum>, std::string>& shape_of(For<Word<Enum>>) {
  static const Via<Word<Enum>, std::string> form{
      [](const Word<Enum>& word) { return std::string(word.text()); },
      // A decoder takes the wire value by value, as Via::From does.
      // NOLINTNEXTLINE(performance-unnecessary-value-param)
      [](std::string text) -> Result<Word<Enum>> { return Word<Enum>::of(text); }};
  return form;
}

}  // namespace kiv::json
