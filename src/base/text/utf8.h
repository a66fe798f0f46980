// UTF-8, read by Unicode scalar value. Every function is safe on any bytes: each ill-formed
// sequence counts as one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::text {

inline constexpr char32_t replacement_character = 0xfffd;

struct Decoded {
  enum class Status {
    valid,
    invalid,
    incomplete,  // The text ends inside a sequence that more bytes could finish.
  };

  char32_t value;    // U+FFFD unless valid.
  std::size_t size;  // The bytes it took, 1 to 4.
  Status status;
};

// The first and the last scalar value of a text that is not empty.
Decoded decode_first(std::string_view text);
Decoded decode_last(std::string_view text);

// A surrogate or a number above U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t scalar);
std::string to_utf8(char32_t scalar);

// The number of bytes before the first ill-formed or unfinished sequence.
std::size_t valid_utf8_prefix(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) {
  return valid_utf8_prefix(bytes) == bytes.size();
}

// The bytes with U+FFFD in place of each ill-formed sequence.
std::string utf8_lossy(std::string_view bytes);

std::size_t count_scalars(std::string_view text);

// At most `count` scalar values from the start, or from the end.
std::string_view first_scalars(std::string_view text, std::size_t count);
std::string_view last_scalars(std::string_view text, std::size_t count);

// At most `size` bytes from the start, or from the end, without cutting a scalar value in two.
std::string_view first_bytes(std::string_view text, std::size_t size);
std::string_view last_bytes(std::string_view text, std::size_t size);

// `for (char32_t c : Scalars(text))`. It borrows the text.
class Scalars {
 public:
  struct End {};

  explicit Scalars(std::string_view text) : rest_(text) { decode(); }

  Scalars begin() const { return *this; }
  End end() const { return {}; }

  char32_t operator*() const { return current_.value; }
  bool operator==(End) const { return rest_.empty(); }
  void operator++() {
    rest_.remove_prefix(current_.size);
    decode();
  }

 private:
  void decode() {
    if (!rest_.empty()) current_ = decode_first(rest_);
  }

  std::string_view rest_;
  Decoded current_{};
};

}  // namespace kiv::text
