#include "app/picker/filter.h"

#include <algorithm>
#include <utility>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::picker {
namespace {

constexpr int adjacent_bonus = 8;
constexpr int word_start_bonus = 6;
constexpr int id_start_bonus = 10;
constexpr int whole_id_bonus = 10;

std::u32string folded(std::string_view text) {
  const std::string lower = text::to_lower(text);
  std::u32string letters;
  for (const char32_t letter : text::Scalars(lower)) letters += letter;
  return letters;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words(1);
  for (const char byte : text) {
    if (byte != ' ') {
      words.back() += byte;
    } else if (words.back().ends_with('\\')) {
      words.back().back() = ' ';
    } else {
      words.emplace_back();
    }
  }
  return words;
}

// Takes the marker off the front and says so. Of an escaped one only the backslash goes.
bool take_marker(std::string_view& word, std::string_view markers) {
  const bool escaped = word.starts_with('\\');
  const std::size_t at = escaped ? 1 : 0;
  if (word.size() <= at || !markers.contains(word[at])) return false;
  word.remove_prefix(1);
  return !escaped;
}

int position_bonus(std::u32string_view id, std::size_t at) {
  if (at == 0) return id_start_bonus;
  return text::is_alphanumeric(id[at - 1]) ? 0 : word_start_bonus;
}

// For the letters in their order, each as early as it can be once the first stands at `start`.
std::optional<int> score_from(std::u32string_view id, std::size_t start,
                              std::u32string_view letters) {
  if (id[start] != letters.front()) return std::nullopt;
  int score = position_bonus(id, start) + (id == letters ? whole_id_bonus : 0);
  std::size_t last = start;
  for (const char32_t letter : letters.substr(1)) {
    const std::size_t at = id.find(letter, last + 1);
    if (at == std::u32string_view::npos) return std::nullopt;
    const auto gap = static_cast<int>(at - last - 1);
    score += gap == 0 ? adjacent_bonus : position_bonus(id, at) - gap;
    last = at;
  }
  return score;
}

}  // namespace

Filter::Term Filter::Term::parse(std::string_view word) {
  Term term;
  term.excludes = take_marker(word, "!");
  const bool anchored = word.starts_with('^');
  const bool marked = take_marker(word, "^'");

  std::string letters(word);
  if (letters.ends_with("\\$")) {
    letters.erase(letters.size() - 2, 1);
  } else if (letters.ends_with('$')) {
    letters.pop_back();
    term.at_end = true;
  }
  term.letters = folded(letters);
  term.at_start = anchored || (marked && term.at_end);
  term.contiguous = marked || term.at_end || term.excludes;
  return term;
}

std::optional<int> Filter::Term::match(std::u32string_view id) const {
  std::optional<int> best;
  for (std::size_t start = 0; start + letters.size() <= id.size(); ++start) {
    if (at_start && start > 0) break;
    if (at_end && start + letters.size() != id.size()) continue;
    if (contiguous && !id.substr(start).starts_with(letters)) continue;
    best = std::max(best, score_from(id, start, letters));
  }
  return best;
}

Filter::Filter(std::string_view text) {
  for (const std::string& word : words_of(text)) {
    Term term = Term::parse(word);
    if (!term.letters.empty()) terms_.push_back(std::move(term));
  }
}

std::optional<int> Filter::score(std::string_view id) const {
  const std::u32string letters = folded(id);
  int total = 0;
  for (const Term& term : terms_) {
    const std::optional<int> score = term.match(letters);
    if (score.has_value() == term.excludes) return std::nullopt;
    total += score.value_or(0);
  }
  return total;
}

}  // namespace kiv::picker
