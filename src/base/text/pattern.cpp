#include "base/text/pattern.h"

#include <re2/re2.h>

#include "base/text/ascii.h"
#include "base/text/unicode.h"

namespace kiv::text {
namespace {

// The members of the class that \d, \s or \w names; empty for any other letter.
std::string_view members_of(char letter) {
  switch (letter) {
    case 'd': return R"(\p{Nd})";
    case 's': return R"(\t-\r\x{85}\p{Z})";
    case 'w': return R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc})";
    default: return {};
  }
}

std::string widen_escape(char letter, bool in_brackets) {
  const std::string_view members = members_of(ascii_lower(letter));
  const bool negated = is_ascii_upper(letter);
  // RE2 cannot nest a negated class in brackets, so there it stays as RE2 reads it.
  if (members.empty() || (negated && in_brackets)) return {'\\', letter};
  if (in_brackets) return std::string(members);
  return fmt::format("[{}{}]", negated ? "^" : "", members);
}

// How much of the pattern's start is copied as one piece: a "]" in it closes no brackets.
std::size_t token_size(std::string_view source, bool in_brackets) {
  if (in_brackets) {
    const std::size_t end = source.starts_with("[:") ? source.find(":]") : source.npos;
    return end == source.npos ? 1 : end + 2;
  }
  if (source.starts_with("[^]")) return 3;
  return source.starts_with("[]") ? 2 : 1;
}

// RE2's own \d, \s and \w know only ASCII.
std::string widen_classes(std::string_view source) {
  std::string out;
  bool in_brackets = false;
  while (!source.empty()) {
    if (source.size() >= 2 && source[0] == '\\') {
      out += widen_escape(source[1], in_brackets);
      source.remove_prefix(2);
      continue;
    }
    const std::size_t size = token_size(source, in_brackets);
    in_brackets = in_brackets ? source[0] != ']' : source[0] == '[';
    out += source.substr(0, size);
    source.remove_prefix(size);
  }
  return out;
}

}  // namespace

Result<Pattern> Pattern::compile(std::string_view source) {
  auto compiled = std::make_shared<const re2::RE2>(widen_classes(source), re2::RE2::Quiet);
  if (!compiled->ok()) return fail(ErrorKind::invalid_input, "{}", compiled->error());
  return Pattern(std::move(compiled));
}

bool Pattern::found_in(std::string_view text) const {
  return re2::RE2::PartialMatch(text, *compiled_);
}

bool pattern_matches(std::string_view pattern, bool is_regex, std::string_view text) {
  if (!is_regex) return contains_ignoring_case(text, pattern);
  const auto compiled = Pattern::compile(pattern);
  return compiled && compiled->found_in(text);
}

}  // namespace kiv::text
