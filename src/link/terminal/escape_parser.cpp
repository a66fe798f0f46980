#include "link/terminal/escape_parser.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::terminal {
namespace {

constexpr char bell = '\a';
constexpr char cancel = '\x18';
constexpr char substitute = '\x1a';
constexpr char escape = '\x1b';

constexpr std::size_t most_intermediates = 4;
// Opens a string that terminals read to its end and then ignore.
constexpr std::string_view meaningless_string = "\x1b]9999;";

bool is_c0(unsigned char byte) { return byte < ' '; }
bool is_printable(unsigned char byte) { return byte >= ' ' && byte <= '~'; }
bool is_intermediate(unsigned char byte) { return byte >= ' ' && byte <= '/'; }
bool is_parameter(unsigned char byte) { return byte >= '0' && byte <= ';'; }
bool is_marker(unsigned char byte) { return byte >= '<' && byte <= '?'; }
bool is_final(unsigned char byte) { return byte >= '@' && byte <= '~'; }

// As bytes.substr(at) for an `at` within them, without the check that keeps g++ from inlining it.
std::string_view rest_of(std::string_view bytes, std::size_t at) {
  return {bytes.data() + at, bytes.size() - at};
}

// The length of the run of printable ASCII that the bytes start with, taken eight at a time: in
// each word a byte below space or above '~' sets its top bit in `outside`, and so may bytes after
// it, whose borrow or carry it started, but never one before it.
std::size_t printable_run(std::string_view bytes) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t tops = 0x8080808080808080;
  static_assert(std::endian::native == std::endian::little);
  std::size_t run = 0;
  for (; run + 8 <= bytes.size(); run += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + run, sizeof word);
    const std::uint64_t below_space = (word - ones * ' ') & ~word;
    const std::uint64_t above_tilde = (word + ones * (0x7f - '~')) | word;
    const std::uint64_t outside = (below_space | above_tilde) & tops;
    if (outside != 0) return run + std::countr_zero(outside) / 8;
  }
  while (run < bytes.size() && is_printable(bytes[run])) ++run;
  return run;
}

// A character of three bytes whose lead byte allows every continuation byte, as most of the BMP's
// do, or 0 for any other bytes, which decode_first takes: E0 and ED, which bar some second bytes
// (overlong forms and surrogates), and anything cut short or malformed. What this finds is at least
// U+1000, so 0 is free.
char32_t plain_three_bytes(std::string_view bytes) {
  if (bytes.size() < 3) return 0;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const auto second = static_cast<unsigned char>(bytes[1]);
  const auto third = static_cast<unsigned char>(bytes[2]);
  const bool plain_lead = lead >= 0xe1 && lead <= 0xef && lead != 0xed;
  if (!plain_lead || (second & 0xc0) != 0x80 || (third & 0xc0) != 0x80) return 0;
  return (lead & 0x0f) << 12 | (second & 0x3f) << 6 | (third & 0x3f);
}

void print(char32_t character, EscapeHandler& handler) {
  if (!text::is_control(character)) handler.on_character(character);
}

}  // namespace

void EscapeParser::advance(std::string_view bytes, EscapeHandler& handler) {
  std::size_t at = partial_character_.empty() ? 0 : resume_character(bytes, handler);
  for (std::string_view rest = bytes.substr(at); !rest.empty();) {
    rest.remove_prefix(step(rest, handler));
  }
  if (state_ != State::ground) keep_opening(bytes);
}

// Every sequence begins at the last ESC. The controls inside it have acted already.
void EscapeParser::keep_opening(std::string_view bytes) {
  if (const std::size_t start = bytes.rfind(escape); start != std::string_view::npos) {
    opening_ = escape;
    bytes.remove_prefix(start);
  }
  for (const char byte : bytes) {
    if (opening_.size() > longest_string) break;
    if (!is_c0(byte)) opening_ += byte;
  }
}

std::string_view EscapeParser::unfinished() const {
  if (state_ == State::ground) return partial_character_;
  if (opening_.size() <= longest_string) return opening_;
  return state_ == State::osc || state_ == State::ignored_string ? meaningless_string : "";
}

inline std::size_t EscapeParser::step(std::string_view bytes, EscapeHandler& handler) {
  const char byte = bytes[0];
  const bool opens_csi = byte == escape && bytes.size() > 1 && bytes[1] == '[';
  if (state_ == State::ground && opens_csi) return read_whole_csi(bytes, handler);
  if (is_c0(byte)) {
    read_control(byte, handler);
    return 1;
  }
  switch (state_) {
    case State::ground: return read_text(bytes, handler);
    case State::csi: return read_csi(bytes, handler);
    case State::escape: read_escape(byte, handler); break;
    case State::osc: collect(byte, longest_string); break;
    case State::ignored_string: break;
  }
  return 1;
}

// The commonest sequence, with no intermediates or controls inside and all of it in the bytes, is
// read here in one go. Any other stops where it stops being that, in the state that reading it
// byte by byte leaves. One read whole leaves the marker, intermediates and spoiling as they were:
// nothing reads them in the ground state.
inline std::size_t EscapeParser::read_whole_csi(std::string_view bytes, EscapeHandler& handler) {
  std::size_t at = 2;
  const char marker = at < bytes.size() && is_marker(bytes[at]) ? bytes[at++] : 0;
  parameters_.clear();
  if (at < bytes.size() && is_parameter(bytes[at])) at += parameters_.read(rest_of(bytes, at));
  if (at < bytes.size() && is_final(bytes[at])) {
    if (!parameters_.overflowed()) handler.on_csi({marker, parameters_, {}, bytes[at]});
    return at + 1;
  }
  state_ = State::csi;
  marker_ = marker;
  collected_.clear();
  spoiled_ = parameters_.overflowed();
  return at;
}

// A whole run of ASCII, or one other character.
inline std::size_t EscapeParser::read_text(std::string_view bytes, EscapeHandler& handler) {
  if (const std::size_t run = printable_run(bytes); run > 0) {
    handler.on_ascii({bytes.data(), run});
    return run;
  }
  if (const char32_t character = plain_three_bytes(bytes); character != 0) {
    print(character, handler);
    return 3;
  }
  const text::Decoded decoded = text::decode_first(bytes);
  if (decoded.status == text::Decoded::Status::incomplete) {
    partial_character_ = bytes;
  } else {
    print(decoded.value, handler);
  }
  return decoded.size;
}

std::size_t EscapeParser::resume_character(std::string_view bytes, EscapeHandler& handler) {
  const std::size_t held = partial_character_.size();
  partial_character_ += bytes.substr(0, 3);
  const text::Decoded decoded = text::decode_first(partial_character_);
  if (decoded.status != text::Decoded::Status::incomplete) {
    partial_character_.clear();
    print(decoded.value, handler);
  }
  return decoded.size - held;
}

// Controls act even in the middle of a sequence, though not inside a string.
inline void EscapeParser::read_control(char byte, EscapeHandler& handler) {
  if (state_ == State::osc && (byte == bell || byte == escape)) {
    handler.on_osc({.text = collected_, .truncated = spoiled_, .ended_by_bell = byte == bell});
    begin(byte == bell ? State::ground : State::escape);
  } else if (byte == escape) {
    begin(State::escape);
  } else {
    if (byte == cancel || byte == substitute) state_ = State::ground;
    if (state_ != State::osc && state_ != State::ignored_string) handler.on_control(byte);
  }
}

inline void EscapeParser::read_escape(char byte, EscapeHandler& handler) {
  if (!is_printable(byte)) return;
  if (is_intermediate(byte)) return collect(byte, most_intermediates);
  if (collected_.empty()) {
    switch (byte) {
      case '[': state_ = State::csi; return;
      case ']': state_ = State::osc; return;
      case 'P':
      case 'X':
      case '^':
      case '_': state_ = State::ignored_string; return;
    }
  }
  state_ = State::ground;
  if (!spoiled_) handler.on_esc({collected_, byte});
}

// A whole run of parameters, or one other byte.
inline std::size_t EscapeParser::read_csi(std::string_view bytes, EscapeHandler& handler) {
  const char byte = bytes[0];
  if (is_parameter(byte)) {
    const std::size_t taken = parameters_.read(bytes);
    if (!collected_.empty() || parameters_.overflowed()) spoiled_ = true;
    return taken;
  }
  if (is_marker(byte)) {
    if (marker_ != 0 || parameters_.size() > 0 || !collected_.empty()) spoiled_ = true;
    marker_ = byte;
  } else if (is_intermediate(byte)) {
    collect(byte, most_intermediates);
  } else if (is_printable(byte)) {
    state_ = State::ground;
    if (!spoiled_) handler.on_csi({marker_, parameters_, collected_, byte});
  }
  return 1;
}

void EscapeParser::collect(char byte, std::size_t limit) {
  if (collected_.size() < limit) {
    collected_ += byte;
  } else {
    spoiled_ = true;
  }
}

void EscapeParser::begin(State state) {
  state_ = state;
  marker_ = 0;
  parameters_.clear();
  collected_.clear();
  spoiled_ = false;
}

}  // namespace kiv::terminal
