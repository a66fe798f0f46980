/*
 * Narrows views from either end without copying. The white space versions decode a whole scalar
 * value at a time, while those given a set of characters compare single bytes, which is why the
 * set has to be ASCII.
 */
#include "base/text/trim.h"

#include <algorithm>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::text {

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    const Decoded first = decode_first(text);
    // An ill-formed sequence decodes as U+FFFD, which is not white space, so trimming stops there.
    if (!is_whitespace(first.value)) break;
    text.remove_prefix(first.size);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    const Decoded last = decode_last(text);
    if (!is_whitespace(last.value)) break;
    text.remove_suffix(last.size);
  }
  return text;
}

std::string_view trim(std::string_view text, std::string_view characters) {
  return trim_end(trim_start(text, characters), characters);
}

std::string_view trim_start(std::string_view text, std::string_view characters) {
  // When every byte is in the set the search gives npos; min turns it into the size, since substr
  // throws for a start past the end.
  return text.substr(std::min(text.find_first_not_of(characters), text.size()));
}

std::string_view trim_end(std::string_view text, std::string_view characters) {
  return text.substr(0, text.find_last_not_of(characters) + 1);  // npos + 1 is 0.
}

std::optional<std::string_view> strip_prefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

std::optional<std::string_view> strip_suffix(std::string_view text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return std::nullopt;
  return text.substr(0, text.size() - suffix.size());
}

}  // namespace kiv::text
