// Regular expressions that match in linear time, so both pattern and text may come from outside.
#pragma once

#include <memory>
#include <string_view>

#include "base/text/result.h"

namespace re2 {
class RE2;
}

namespace kiv::text {

// RE2's syntax, with \d, \s and \w covering all of Unicode. Cheap to copy, safe among threads.
class Pattern {
 public:
  static Result<Pattern> compile(std::string_view source);

  // Whether it matches anywhere in the text.
  bool found_in(std::string_view text) const;

 private:
  explicit Pattern(std::shared_ptr<const re2::RE2> compiled) : compiled_(std::move(compiled)) {}

  std::shared_ptr<const re2::RE2> compiled_;
};

// A user's keyword against a text: a regular expression, which matches nothing if it does not
// compile, or else a substring in any case.
bool pattern_matches(std::string_view pattern, bool is_regex, std::string_view text);

}  // namespace kiv::text
