/*
 * Reads one key at a time: read_key() takes single bytes while is_unfinished() finds the key
 * incomplete, then decode_key() looks them up as a sequence or decodes them as one character.
 */
#include "link/terminal/keys.h"

#include <string>
#include <utility>

#include "base/text/utf8.h"

namespace kiv::terminal {
namespace {

using namespace std::chrono_literals;
using enum Key::Code;

constexpr char esc = '\x1b';
// The bytes of one key come together. An ESC that nothing follows for this long is the Esc key.
constexpr auto sequence_gap = 25ms;
// Bounds a sequence that never ends: it is cut here and decoded as `other`.
constexpr std::size_t longest_key = 32;

// What follows "ESC [" or "ESC O".
constexpr std::pair<std::string_view, Key::Code> sequences[] = {
    {"A", up},    {"B", down},     {"C", right},      {"D", left}, {"H", home},
    {"F", end},   {"Z", back_tab}, {"1~", home},      {"3~", del}, {"4~", end},
    {"7~", home}, {"5~", page_up}, {"6~", page_down}, {"8~", end},
};

bool opens_sequence(std::string_view bytes) {
  return bytes.starts_with("\x1b[") || bytes.starts_with("\x1bO");
}

Key decode_plain(std::string_view bytes) {
  if (bytes.empty()) return {};
  const text::Decoded first = text::decode_first(bytes);
  if (first.status != text::Decoded::Status::valid || first.size != bytes.size()) return {};
  switch (first.value) {
    case '\r':
    case '\n': return {enter};
    case '\t': return {tab};
    case '\b':
    case 0x7f: return {backspace};
    case esc: return {escape};
    default: break;
  }
  if (first.value >= ' ') return {character, first.value};
  // Control characters lie 0x60 below their letters: 0x03 + 0x60 is 0x63, 'c'.
  return {.code = character, .character = first.value + 0x60, .control = true};
}

bool is_unfinished(std::string_view bytes) {
  // '[' and 'O' are not below '@' themselves, so a bare opening is told by its length. After it,
  // digits and ';' ask for more, while a letter or '~' ends the sequence.
  if (opens_sequence(bytes)) return bytes.size() == 2 || bytes.back() < '@';
  if (bytes.front() == esc) bytes.remove_prefix(1);
  return bytes.empty() || text::decode_first(bytes).status == text::Decoded::Status::incomplete;
}

}  // namespace

Key decode_key(std::string_view bytes) {
  if (bytes.size() < 2 || bytes.front() != esc) return decode_plain(bytes);
  // "ESC [" with nothing after it falls through and becomes '[' with `alt`.
  if (opens_sequence(bytes) && bytes.size() > 2) {
    for (const auto& [rest, code] : sequences) {
      if (bytes.substr(2) == rest) return {code};
    }
    return {};
  }
  Key key = decode_plain(bytes.substr(1));
  key.alt = key.code == character;
  return key;
}

Result<Key> read_key(os::FdRef keyboard) {
  std::string bytes(1, '\0');
  KIV_TRY(os::read_exact(keyboard, bytes));
  for (char next = 0; is_unfinished(bytes) && bytes.size() < longest_key; bytes += next) {
    // Only the first byte is waited for without limit. A gap or a failure here ends the key, and
    // what has come is decoded.
    if (!os::read_exact(keyboard, {&next, 1}, sequence_gap)) break;
  }
  return decode_key(bytes);
}

}  // namespace kiv::terminal
