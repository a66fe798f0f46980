// The filter of the endpoint list: terms parted by spaces, all of which must match. Case is
// ignored.
//
//   ab     these letters in this order      ^ab    at the start      !ab    not this piece
//   'ab    this piece                       ab$    at the end        ^ab$   exactly this
//
// A backslash makes a space or a marker an ordinary character.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::picker {

class Filter {
 public:
  explicit Filter(std::string_view text);

  // None when the id does not match. The closer the match, the higher.
  std::optional<int> score(std::string_view id) const;

 private:
  struct Term {
    static Term parse(std::string_view word);
    std::optional<int> match(std::u32string_view id) const;

    std::u32string letters;
    bool excludes = false;
    bool contiguous = false;
    bool at_start = false;
    bool at_end = false;
  };

  std::vector<Term> terms_;
};

}  // namespace kiv::picker
