/*
 * Spells an argument by its kind: a flag as declared, an option with its value's name, a
 * positional in angle or square brackets.
 */
#include "base/cmdline/argument.h"

#include "base/text/ascii.h"
#include "base/text/split.h"
#include "base/text/trim.h"

namespace kiv::cmdline {
namespace {

// Leading dashes go before the others turn into underscores: --dry-run becomes DRY_RUN, not
// __DRY_RUN.
std::string value_name(const Argument& argument) {
  if (!argument.rules.value_name.empty()) return std::string(argument.rules.value_name);
  return text::ascii_upper(text::replace_all(text::trim_start(argument.name, "-"), "-", "_"));
}

}  // namespace

std::string Argument::spelling() const {
  if (kind == Kind::flag) return std::string(name);
  if (kind == Kind::option) return fmt::format("{} <{}>", name, value_name(*this));
  const std::string_view more = rules.repeat == Repeat::once ? "" : "...";
  return required ? fmt::format("<{}>{}", value_name(*this), more)
                  : fmt::format("[{}]{}", value_name(*this), more);
}

}  // namespace kiv::cmdline
