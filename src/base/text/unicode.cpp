/*
 * Classifies characters, lower-cases text and measures terminal columns, with the tables of
 * utf8proc behind it. ASCII is answered first without a table lookup. Text is decoded one scalar
 * value at a time, so an ill-formed sequence is treated as U+FFFD. Lower-casing handles two
 * capitals itself, because one needs two characters and the other depends on its neighbours.
 */
#include "base/text/unicode.h"

#include <utf8proc.h>

#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace kiv::text {
namespace {

constexpr char32_t capital_i_with_dot = U'İ';
constexpr char32_t capital_sigma = U'Σ';

utf8proc_int32_t code_of(char32_t c) { return static_cast<utf8proc_int32_t>(c); }

template <class... Categories>
bool is_in(char32_t c, Categories... categories) {
  const utf8proc_category_t category = utf8proc_category(code_of(c));
  return ((category == categories) || ...);
}

bool is_cased(char32_t c) {
  return is_in(c, UTF8PROC_CATEGORY_LU, UTF8PROC_CATEGORY_LL, UTF8PROC_CATEGORY_LT);
}

// Characters that the search for a cased neighbour steps over: in "ΑΣ'Α" the apostrophe does not
// end the word, so the sigma stays "σ".
bool is_case_ignorable(char32_t c) {
  return std::u32string_view(U"'.:·‘’").contains(c) || is_combining(c) ||
         is_in(c, UTF8PROC_CATEGORY_CF, UTF8PROC_CATEGORY_LM, UTF8PROC_CATEGORY_SK);
}

// The last character that is not case-ignorable decides. With none there is no cased letter, so a
// sigma standing alone becomes "σ".
bool ends_with_cased(std::string_view text) {
  while (!text.empty()) {
    const Decoded last = decode_last(text);
    if (!is_case_ignorable(last.value)) return is_cased(last.value);
    text.remove_suffix(last.size);
  }
  return false;
}

bool starts_with_cased(std::string_view text) {
  for (const char32_t c : Scalars(text)) {
    if (!is_case_ignorable(c)) return is_cased(c);
  }
  return false;
}

}  // namespace

bool is_whitespace(char32_t c) {
  // The range from tab to carriage return also covers line feed, vertical tab and form feed.
  if (is_ascii(c)) return c == ' ' || (c >= '\t' && c <= '\r');
  return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
         c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_alphanumeric(char32_t c) {
  if (is_ascii(c)) return is_ascii_alnum(c);
  // is_cased already covers upper, lower and title case letters; the rest are other letters,
  // spacing marks and numbers.
  return is_cased(c) || is_in(c, UTF8PROC_CATEGORY_LM, UTF8PROC_CATEGORY_LO, UTF8PROC_CATEGORY_MC,
                              UTF8PROC_CATEGORY_ND, UTF8PROC_CATEGORY_NL, UTF8PROC_CATEGORY_NO);
}

bool is_printable(char32_t c) {
  // The ASCII space passes here, whereas the other space separators are refused by category below.
  if (is_ascii(c)) return !is_ascii_control(c);
  return !is_in(c, UTF8PROC_CATEGORY_CC, UTF8PROC_CATEGORY_CF, UTF8PROC_CATEGORY_CS,
                UTF8PROC_CATEGORY_CO, UTF8PROC_CATEGORY_CN, UTF8PROC_CATEGORY_ZS,
                UTF8PROC_CATEGORY_ZL, UTF8PROC_CATEGORY_ZP);
}

bool is_combining(char32_t c) {
  return !is_ascii(c) && is_in(c, UTF8PROC_CATEGORY_MN, UTF8PROC_CATEGORY_ME);
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (is_ascii(text[at])) {
      out += ascii_lower(text[at++]);
      continue;
    }
    const Decoded next = decode_first(text.substr(at));
    if (next.value == capital_i_with_dot) {
      // This capital becomes two scalar values, which the single result of utf8proc_tolower could
      // not hold.
      out += "i\u0307";
    } else if (next.value == capital_sigma && ends_with_cased(text.substr(0, at)) &&
               !starts_with_cased(text.substr(at + next.size))) {
      // Reached only with a cased letter before the sigma and none after it: "ΣΑΣ" becomes "σας".
      out += "ς";
    } else {
      append_utf8(out, utf8proc_tolower(code_of(next.value)));
    }
    at += next.size;
  }
  return out;
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
  // An empty part is found in every text.
  return to_lower(text).contains(to_lower(part));
}

// Blocks whose every character is wide, which a screen of CJK text meets at nearly every
// character: they are answered without the tables.
constexpr struct {
  // Both ends belong to the block.
  char32_t first;
  char32_t last;
} all_wide[] = {
    {0x4e00, 0x9fff},  // CJK Unified Ideographs
    {0x3041, 0x3096},  // Hiragana
    {0x30a1, 0x30ff},  // Katakana
    {0xac00, 0xd7a3},  // Hangul Syllables
};

int width(char32_t c) {
  if (is_ascii(c)) return is_ascii_control(c) ? 0 : 1;
  for (const auto& [first, last] : all_wide) {
    if (c >= first && c <= last) return 2;
  }
  return utf8proc_charwidth(code_of(c));
}

std::size_t width(std::string_view text) {
  std::size_t columns = 0;
  for (const char32_t c : Scalars(text)) columns += width(c);
  return columns;
}

}  // namespace kiv::text
