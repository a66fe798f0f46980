/*
 * Writes text so that a shell takes it as one word or a URL carries it byte for byte, and reads
 * percent escapes back. Both writers use the same test for what may stay as it is.
 */
#include "base/text/escape.h"

#include "base/text/ascii.h"
#include "base/text/encoding.h"
#include "base/text/split.h"

namespace kiv::text {
namespace {

bool is_plain(char c, std::string_view plain) { return is_ascii_alnum(c) || plain.contains(c); }

}  // namespace

std::string shell_quote(std::string_view word, std::string_view plain) {
  // An empty word needs the quotes, or the shell would see no word.
  if (!word.empty() && all_bytes(word, [&](char c) { return is_plain(c, plain); })) {
    return std::string(word);
  }
  // Nothing can be escaped within single quotes, so each quote closes them, adds an escaped one
  // and opens them again.
  return "'" + replace_all(word, "'", R"('\'')") + "'";
}

std::string percent_encode(std::string_view text, std::string_view plain) {
  std::string out;
  for (const char c : text) {
    if (is_plain(c, plain)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<std::uint8_t>(c));
    }
  }
  return out;
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  while (const auto halves = split_once(text, "%")) {
    if (halves->after.size() < 2) return fail(ErrorKind::unexpected_eof, "truncated escape");
    const auto byte = hex_decode(halves->after.substr(0, 2));
    if (!byte) return fail(ErrorKind::invalid_data, "bad escape");
    out += halves->before;
    out += *byte;
    // Decoded bytes are not looked at again, so "%2541" gives "%41".
    text = halves->after.substr(2);
  }
  out += text;
  return out;
}

}  // namespace kiv::text
