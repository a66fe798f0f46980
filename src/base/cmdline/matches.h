// What a command line said.
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cmdline/value.h"

namespace kiv::cmdline {

// The arguments of the command that was chosen and of the commands above it. An argument is asked
// for as it was declared, "id" or "--from", and the nearest command that declares the name answers.
// Asking for an undeclared name, or for text() of something absent, is a bug and throws.
class Matches {
 public:
  struct Entry {
    std::string_view name;
    bool given = false;
    std::vector<std::string> values;
  };

  struct Level {
    std::string_view command;
    std::vector<Entry> entries;
  };

  // The root command comes first.
  Matches(std::span<const std::string> words, std::vector<Level> levels)
      : words_(words), levels_(std::move(levels)) {}

  // The whole line as typed, without the program's name. Borrowed from the caller of parse().
  std::span<const std::string> words() const { return words_; }

  // The chosen command's own name, whichever alias was typed.
  std::string_view command() const { return levels_.back().command; }

  // The same line as the command above sees it, and as the root does.
  Matches parent() const;
  Matches root() const;

  // Whether the argument was typed; a fallback value does not count.
  bool has(std::string_view name) const { return entry(name).given; }

  // The value of an argument that is required or has a fallback.
  const std::string& text(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;

  // Every value, in the order typed.
  const std::vector<std::string>& texts(std::string_view name) const { return entry(name).values; }

  // For arguments declared `as_integer<T>`.
  template <std::integral T>
  T integer(std::string_view name) const {
    return read_integer<T>(text(name)).value();
  }

  template <std::integral T>
  std::optional<T> optional_integer(std::string_view name) const {
    if (texts(name).empty()) return std::nullopt;
    return integer<T>(name);
  }

 private:
  const Entry& entry(std::string_view name) const;

  std::span<const std::string> words_;
  std::vector<Level> levels_;
};

}  // namespace kiv::cmdline
