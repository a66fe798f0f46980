#include "base/cmdline/matches.h"

#include <stdexcept>

namespace kiv::cmdline {

Matches Matches::parent() const {
  if (levels_.size() == 1) throw std::logic_error("the root command has no parent");
  return Matches(words_, {levels_.begin(), levels_.end() - 1});
}

Matches Matches::root() const { return Matches(words_, {levels_.front()}); }

const std::string& Matches::text(std::string_view name) const {
  const auto& values = texts(name);
  if (values.empty()) throw std::logic_error(fmt::format("the argument {} has no value", name));
  return values.front();
}

std::optional<std::string> Matches::optional_text(std::string_view name) const {
  if (texts(name).empty()) return std::nullopt;
  return text(name);
}

const Matches::Entry& Matches::entry(std::string_view name) const {
  for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
    for (const Entry& entry : level->entries) {
      if (entry.name == name) return entry;
    }
  }
  throw std::logic_error(fmt::format("the command {} declares no argument {}", command(), name));
}

}  // namespace kiv::cmdline
