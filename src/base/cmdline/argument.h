// One positional, option or flag of a command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdline/value.h"

namespace kiv::cmdline {

enum class Repeat {
  once,
  many,        // An option may be repeated; a positional takes every further positional word.
  comma_list,  // The same, and each value is split at commas.
  raw_rest,    // A positional that, from its first word on, takes the whole line, options too.
};

// What sets an argument apart from a single, plain text. Other arguments of the same command are
// named as they were declared: `{.conflicts = {"--view", "node"}}`.
struct Rules {
  std::string_view value_name;  // In help; the name in capitals unless given.
  ValueType type;
  std::vector<std::string_view> choices;
  std::optional<std::string_view> fallback;
  Repeat repeat = Repeat::once;
  char letter = 0;                          // The one-letter form of a flag.
  std::string_view alias;                   // A second spelling, never listed.
  std::vector<std::string_view> conflicts;  // Holds both ways, whichever side declares it.
  std::vector<std::string_view> needs;
  std::string_view required_unless;  // For an otherwise optional argument.
  bool global = false;  // Also taken after any subcommand that does not declare the name itself.
  bool hidden = false;
  std::string_view details;  // What --help shows after the help text.
};

struct Argument {
  enum class Kind { positional, option, flag };

  Kind kind;
  std::string_view name;  // "id" or "--from".
  std::string_view help;
  bool required = false;
  Rules rules;

  bool is_positional() const { return kind == Kind::positional; }

  // As help and errors show it: "<ID>", "[TOPIC]", "<NODES>...", "--from <FROM>" or "--once".
  std::string spelling() const;
};

}  // namespace kiv::cmdline
