// The three kinds of escape sequence, as the parser hands them on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kiv::terminal {

// The numbers of a control sequence: groups parted by ';', whose values are parted by ':'.
class Parameters {
 public:
  using Group = std::span<const std::uint16_t>;

  std::size_t size() const { return groups_; }
  // Empty when nothing was written there, or when there are fewer groups.
  Group group(std::size_t index) const {
    if (index >= groups_) return {};
    return {values_.data() + bounds_[index], values_.data() + bounds_[index + 1]};
  }
  // The group's first value, or 0.
  int operator[](std::size_t index) const {
    const Group values = group(index);
    return values.empty() ? 0 : values[0];
  }
  // The same for a count or a position, where 0 means 1.
  int at_least_one(std::size_t index) const {
    const int value = (*this)[index];
    return value == 0 ? 1 : value;
  }

  void clear() {
    groups_ = 0;
    overflowed_ = false;
  }
  // Takes the digits, ':' and ';' that the bytes start with, and gives their number. A value stops
  // growing at 65535.
  std::size_t read(std::string_view bytes);
  // Whether some did not fit.
  bool overflowed() const { return overflowed_; }

 private:
  static constexpr std::size_t capacity = 64;

  void begin_group();

  std::array<std::uint16_t, capacity> values_{};
  std::array<std::uint16_t, capacity + 1> bounds_{};  // Of the groups in `values_`.
  std::size_t groups_ = 0;
  bool overflowed_ = false;
};

// ESC ( B
struct EscSequence {
  std::string_view intermediates;
  char final = 0;

  void encode(std::string& out) const;
};

// ESC [ ? 1 ; 2 $ p
struct CsiSequence {
  char marker = 0;  // One of "<=>?" in a private sequence.
  const Parameters& parameters;
  std::string_view intermediates;
  char final = 0;

  // An empty parameter is written as 0.
  void encode(std::string& out) const;
};

// ESC ] 2 ; title BEL
struct OscString {
  std::string_view text;
  bool truncated = false;
  bool ended_by_bell = false;

  void encode(std::string& out) const;
};

}  // namespace kiv::terminal
