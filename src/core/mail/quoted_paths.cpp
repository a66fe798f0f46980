/*
 * Splits text at whitespace, strips the punctuation around each word and collects the distinct
 * ones shaped like a path, in order of appearance; the file system is not consulted.
 */
#include "core/mail/quoted_paths.h"

#include <algorithm>

#include "base/text/ascii.h"
#include "base/text/split.h"
#include "base/text/trim.h"

namespace kiv::mail {
namespace {

// A full stop goes only from the end, where it closes a sentence.
std::string_view without_punctuation(std::string_view word) {
  return text::trim_end(text::trim_start(word, "\"'`(),;<>"), "\"'`(),;<>.");
}

bool looks_like_path(std::string_view word) {
  if (word.starts_with('/') || word.starts_with("~/")) return word.size() >= 2;
  // The size check comes first, so the indexing stays in range. It also refuses a bare drive:
  // "C:/" has three characters, "C:/a" has four and passes.
  return word.size() >= 4 && text::is_ascii_alpha(word[0]) && word[1] == ':' &&
         (word[2] == '\\' || word[2] == '/');
}

}  // namespace

std::vector<std::string> quoted_path_candidates(std::string_view text, std::size_t max) {
  std::vector<std::string> paths;
  for (const std::string_view word : text::split_whitespace(text)) {
    if (paths.size() >= max) break;
    const std::string_view path = without_punctuation(word);
    if (looks_like_path(path) && std::ranges::find(paths, path) == paths.end()) {
      paths.emplace_back(path);
    }
  }
  return paths;
}

}  // namespace kiv::mail
