/*
 * Builds pseudo-random terminal output from a fixed seed and plain remainders, so the same size
 * gives the same bytes on each call and runs can be compared.
 */
#pragma once

#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

// Lines of words, a third of them coloured and a tenth CJK.
inline std::string coloured_text(std::size_t size) {
  constexpr std::string_view words[] = {
      "the", "compiler", "src/link/terminal", "warning:", "42",
      "of",  "session",  "std::string_view",  "return",   "日本語の文章"};
  std::mt19937 random(1);
  std::string text;
  // The size is checked between lines only, so the text may run past it by part of a line.
  while (text.size() < size) {
    // Gives 4 to 17 words a line.
    for (auto left = 4 + random() % 14; left > 0; --left) {
      const std::string_view word = words[random() % std::size(words)];
      switch (random() % 9) {
        case 0: text += fmt::format("\x1b[1;3{}m{}\x1b[0m ", random() % 8, word); break;
        case 1: text += fmt::format("\x1b[38;5;{}m{}\x1b[39m ", random() % 256, word); break;
        case 2: text += fmt::format("\x1b[38;2;215;119;87m{}\x1b[m ", word); break;
        default: text += fmt::format("{} ", word);
      }
    }
    text += "\r\n";
  }
  return text;
}
