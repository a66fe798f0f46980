/*
 * Writes text with visible escapes. The quoting functions and escape_controls share
 * append_escaped, but the latter sends it just the characters that could disturb a terminal.
 */
#include "base/text/quote.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::text {
namespace {

void append_escaped(std::string& out, char32_t c, char32_t delimiter) {
  switch (c) {
    case '\0': out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    default: break;
  }
  // A combining mark would join the character before it, even the opening quote, so it is escaped
  // although it is printable.
  if (!is_printable(c) || is_combining(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    return;
  }
  if (c == '\\' || c == delimiter) out += '\\';
  append_utf8(out, c);
}

// The Unicode embeddings, overrides and isolates, with the characters that end them.
bool sets_direction(char32_t c) {
  return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Decoded next = decode_first(text);
    if (next.status == Decoded::Status::valid) {
      append_escaped(out, next.value, '"');
    } else {
      // Bytes that are no UTF-8 have no scalar value, so each is shown by itself.
      for (const char byte : text.substr(0, next.size)) {
        out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(byte));
      }
    }
    text.remove_prefix(next.size);
  }
  return out + '"';
}

std::string quote_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  return out + '\'';
}

std::string escape_controls(std::string_view text) {
  std::string out;
  for (const char32_t c : Scalars(text)) {
    if (is_control(c) || sets_direction(c)) {
      // Quotes and backslashes take the other branch, so the delimiter passed here has no effect.
      append_escaped(out, c, '"');
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace kiv::text
