/*
 * Cuts text by finding a separator and returning views of its two sides, so the pieces last only
 * as long as the storage of the text. The loops in split and replace_all go on with whatever
 * stands after the last separator found, and lines does the same through cut_line. Words are found
 * by decoding UTF-8 instead, since white space can take several bytes.
 */
#include "base/text/split.h"

#include "base/text/trim.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::text {
namespace {

// `at` comes straight from find or rfind, so npos stands for a missing separator; `gap` is the
// length to skip.
std::optional<Halves> cut(std::string_view text, std::size_t at, std::size_t gap) {
  if (at == std::string_view::npos) return std::nullopt;
  return Halves{text.substr(0, at), text.substr(at + gap)};
}

Halves cut_line(std::string_view text) {
  auto halves = split_once(text, "\n");
  if (!halves) return {text, {}};
  if (halves->before.ends_with('\r')) halves->before.remove_suffix(1);
  return *halves;
}

std::string_view first_word(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    const Decoded next = decode_first(text.substr(end));
    if (is_whitespace(next.value)) break;
    end += next.size;
  }
  return text.substr(0, end);
}

}  // namespace

Pieces split(std::string_view text, std::string_view separator) {
  Pieces pieces;
  // An empty separator would match at 0 without shortening the text, and the loop would not end.
  while (const auto halves = split_once(text, separator)) {
    pieces.push_back(halves->before);
    text = halves->after;
  }
  pieces.push_back(text);
  return pieces;
}

Pieces split_whitespace(std::string_view text) {
  Pieces words;
  // Trimming before each test keeps trailing white space from giving an empty word, and lets
  // first_word take at least one character.
  for (text = trim_start(text); !text.empty(); text = trim_start(text)) {
    words.push_back(first_word(text));
    text.remove_prefix(words.back().size());
  }
  return words;
}

Pieces lines(std::string_view text) {
  Pieces pieces;
  // For "a\n" the rest is empty after one cut, so no second line follows.
  while (!text.empty()) {
    const auto [line, rest] = cut_line(text);
    pieces.push_back(line);
    text = rest;
  }
  return pieces;
}

std::string_view first_line(std::string_view text) { return cut_line(text).before; }

std::optional<Halves> split_once(std::string_view text, std::string_view separator) {
  return cut(text, text.find(separator), separator.size());
}

std::optional<Halves> rsplit_once(std::string_view text, std::string_view separator) {
  return cut(text, text.rfind(separator), separator.size());
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  while (const auto halves = split_once(text, from)) {
    out += halves->before;
    out += to;
    text = halves->after;
  }
  out += text;
  return out;
}

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (; times > 0; --times) out += text;
  return out;
}

}  // namespace kiv::text
