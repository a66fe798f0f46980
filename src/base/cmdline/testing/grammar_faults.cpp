/*
 * Walks a command tree and collects its faults as lines of text, each led by the path to the
 * command. grammar_faults looks at one command, passes its arguments to check_argument together
 * with their siblings, then calls itself for the subcommands.
 */
#include "base/cmdline/testing/grammar_faults.h"

#include <algorithm>

#include "base/cmdline/constraints.h"

namespace kiv::cmdline {
namespace {

// Stops at the first fault, so an argument adds at most one line. The siblings include the
// argument itself, which is why a count of one is right.
Result<> check_argument(const Argument& argument, std::span<const Argument> siblings) {
  const Rules& rules = argument.rules;
  const auto declared = [&](std::string_view name) {
    return std::ranges::count(siblings, name, &Argument::name);
  };
  if (declared(argument.name) > 1) return fail("is declared twice");
  // Equal answers mean a mismatch: for an option named "c" both are false, for a positional named
  // "--x" both are true.
  if (argument.name.starts_with("--") == argument.is_positional()) {
    return fail("options and flags, and only they, begin with two dashes");
  }
  if (rules.letter != 0 && argument.kind != Argument::Kind::flag) {
    return fail("only a flag has a letter");
  }

  std::vector<std::string_view> named = rules.conflicts;
  named.insert(named.end(), rules.needs.begin(), rules.needs.end());
  if (!rules.required_unless.empty()) named.push_back(rules.required_unless);
  for (const std::string_view name : named) {
    if (declared(name) == 0) return fail("names the undeclared {}", name);
  }

  // The fallback goes through the same add_value as a check; the entry it fills is thrown away.
  Matches::Entry scratch;
  return rules.fallback ? add_value(argument, *rules.fallback, scratch) : Result<>{};
}

}  // namespace

std::vector<std::string> grammar_faults(const Command& command) {
  const Command::Grammar& grammar = command.grammar();
  std::vector<std::string> faults;
  const auto note = [&](std::string_view fault) {
    faults.push_back(fmt::format("{} {}", grammar.name, fault));
  };

  if (!grammar.handler && !command.has_subcommands()) note("has no handler");
  for (const Argument& argument : grammar.arguments) {
    const Result<> checked = check_argument(argument, grammar.arguments);
    if (!checked) note(with_context(argument.name, checked.error()).text);
  }
  for (const Command& subcommand : grammar.subcommands) {
    const std::string_view name = subcommand.grammar().name;
    // Compares addresses: if the lookup by name ends at another command, this one can't be reached
    // by its name.
    if (command.find_subcommand(name) != &subcommand)
      note(fmt::format("{}: is declared twice", name));
    // The nested lines already begin with the subcommand's name, so each return adds one more
    // level in front: "y has no handler" becomes "x y has no handler".
    for (const std::string& fault : grammar_faults(subcommand)) note(fault);
  }
  return faults;
}

}  // namespace kiv::cmdline
