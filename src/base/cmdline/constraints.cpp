#include "base/cmdline/constraints.h"

#include <algorithm>
#include <stdexcept>

#include "base/text/split.h"
#include "base/text/utf8.h"

namespace kiv::cmdline {
namespace {

Result<> check_value(const Rules& rules, std::string_view value) {
  if (!rules.type.any_bytes && !text::is_valid_utf8(value)) return fail("invalid UTF-8");
  if (!rules.choices.empty() && std::ranges::count(rules.choices, value) == 0) {
    return fail("possible values are {}", fmt::join(rules.choices, ", "));
  }
  return rules.type.check != nullptr ? rules.type.check(value) : Result<>{};
}

std::size_t index_of(std::span<const Argument> arguments, std::string_view name) {
  const auto found = std::ranges::find(arguments, name, &Argument::name);
  if (found == arguments.end()) {
    throw std::logic_error(fmt::format("a rule names the undeclared argument {}", name));
  }
  return static_cast<std::size_t>(found - arguments.begin());
}

Result<> check_given(const Argument& argument, std::span<const Argument> arguments,
                     std::span<const Matches::Entry> entries) {
  for (const std::string_view name : argument.rules.conflicts) {
    if (const std::size_t other = index_of(arguments, name); entries[other].given) {
      return fail("the argument '{}' cannot be used with '{}'", argument.spelling(),
                  arguments[other].spelling());
    }
  }
  for (const std::string_view name : argument.rules.needs) {
    if (const std::size_t other = index_of(arguments, name); !entries[other].given) {
      return fail("the argument '{}' cannot be used without '{}'", argument.spelling(),
                  arguments[other].spelling());
    }
  }
  return {};
}

}  // namespace

Result<> add_value(const Argument& argument, std::string_view word, Matches::Entry& entry) {
  const bool splits = argument.rules.repeat == Repeat::comma_list;
  for (const std::string_view value : splits ? text::split(word, ",") : text::Pieces{word}) {
    if (const auto checked = check_value(argument.rules, value); !checked) {
      return fail("invalid value '{}' for '{}': {}", value, argument.spelling(), checked.error());
    }
    entry.values.emplace_back(value);
  }
  return {};
}

Result<> check_combination(std::span<const Argument> arguments,
                           std::span<const Matches::Entry> entries) {
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const Argument& argument = arguments[i];
    const std::string_view excuse = argument.rules.required_unless;
    if (entries[i].given) {
      KIV_TRY(check_given(argument, arguments, entries));
    } else if (excuse.empty() ? argument.required : !entries[index_of(arguments, excuse)].given) {
      missing.push_back(argument.spelling());
    }
  }
  if (missing.empty()) return {};
  return fail("the following required {} not provided: {}",
              missing.size() == 1 ? "argument was" : "arguments were", fmt::join(missing, ", "));
}

}  // namespace kiv::cmdline
