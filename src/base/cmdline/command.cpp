/*
 * Collects a command's declaration into one grammar record through chained calls, and looks up
 * subcommands in it. Each chained call changes the object it is called on and hands it on as an
 * rvalue, so a chain ends by being moved into a Command, be it a variable or a parent's list. The
 * ways to declare an argument meet in one private method, which keeps their order.
 */
#include "base/cmdline/command.h"

namespace kiv::cmdline {

using Kind = Argument::Kind;

Command::Command(std::string_view name, std::string_view about)
    : grammar_{.name = name, .about = about} {}

// Out of line, so that the many files that declare commands do not each compile them.
Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;
Command::~Command() = default;

Command&& Command::positional(std::string_view name, std::string_view help, Rules rules) && {
  return add({.kind = Kind::positional,
              .name = name,
              .help = help,
              .required = true,
              .rules = std::move(rules)});
}

Command&& Command::optional_positional(std::string_view name, std::string_view help,
                                       Rules rules) && {
  return add({.kind = Kind::positional, .name = name, .help = help, .rules = std::move(rules)});
}

Command&& Command::option(std::string_view name, std::string_view help, Rules rules) && {
  return add({.kind = Kind::option, .name = name, .help = help, .rules = std::move(rules)});
}

Command&& Command::required_option(std::string_view name, std::string_view help, Rules rules) && {
  return add({.kind = Kind::option,
              .name = name,
              .help = help,
              .required = true,
              .rules = std::move(rules)});
}

Command&& Command::flag(std::string_view name, std::string_view help, Rules rules) && {
  return add({.kind = Kind::flag, .name = name, .help = help, .rules = std::move(rules)});
}

// Returns a reference to this object, not a new one; on a temporary, a reference kept from the
// result would dangle once the statement ends.
Command&& Command::add(Argument argument) {
  grammar_.arguments.push_back(std::move(argument));
  return std::move(*this);
}

Command&& Command::subcommand(Command command) && {
  add_subcommand(std::move(command));
  return std::move(*this);
}

// For a command that already has a name. The list may move as it grows, so pointers from earlier
// lookups here may no longer hold.
void Command::add_subcommand(Command command) {
  grammar_.subcommands.push_back(std::move(command));
}

// The command is moved out into the function and its result moved back, so the function must
// return what it was given, or the declarations so far are lost.
Command&& Command::with(Command (*declare)(Command)) && {
  *this = declare(std::move(*this));
  return std::move(*this);
}

Command&& Command::details(std::string_view paragraphs) && {
  grammar_.details = paragraphs;
  return std::move(*this);
}

Command&& Command::long_about(std::string_view text) && {
  grammar_.long_about = text;
  return std::move(*this);
}

Command&& Command::after_help(std::string (*text)()) && {
  grammar_.after_help = text;
  return std::move(*this);
}

Command&& Command::alias(std::string_view name) && {
  grammar_.alias = name;
  return std::move(*this);
}

Command&& Command::hidden() && {
  grammar_.hidden = true;
  return std::move(*this);
}

Command&& Command::version(std::string_view number) && {
  grammar_.version = number;
  return std::move(*this);
}

Command&& Command::arguments_exclude_subcommands() && {
  grammar_.arguments_exclude_subcommands = true;
  return std::move(*this);
}

Command&& Command::keeps_privileges() && {
  grammar_.keeps_privileges = true;
  return std::move(*this);
}

Command&& Command::sections(std::vector<std::string_view> headings) && {
  grammar_.sections = std::move(headings);
  return std::move(*this);
}

Command&& Command::listed_under(std::string_view heading) && {
  grammar_.section = heading;
  return std::move(*this);
}

const Command* Command::find_subcommand(std::string_view name) const {
  // An alias is empty unless declared, so an empty name would otherwise match the first command
  // without one.
  if (name.empty()) return nullptr;
  for (const Command& command : grammar_.subcommands) {
    if (command.grammar_.name == name || command.grammar_.alias == name) return &command;
  }
  // Reached only if no declared subcommand goes by this name, so a declared help wins over the
  // built-in one.
  return name == "help" && has_subcommands() ? &help_command() : nullptr;
}

// Headings alone count too, so a command that has declared them is treated as a parent before its
// first subcommand is added.
bool Command::has_subcommands() const {
  return !grammar_.subcommands.empty() || !grammar_.sections.empty();
}

// Built on the first call and kept until the program ends, so the pointers to it that lookups give
// out stay valid.
const Command& help_command() {
  static const Command command =
      Command("help", "Print this message or the help of the given subcommand(s)")
          .optional_positional("command", "The command to describe", {.repeat = Repeat::many});
  return command;
}

}  // namespace kiv::cmdline
