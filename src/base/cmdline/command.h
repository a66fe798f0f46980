// The grammar of a command line: a tree of commands, each beside its handler.
//
//   Command("dismiss", "Dismiss a notification")
//       .positional("id", "The notification's id")
//       .option("--after", "Wait this many seconds", {.type = as_integer<std::uint32_t>})
//       .flag("--all", "Dismiss its duplicates too", {.conflicts = {"--after"}})
//       .runs(cmd_notif_dismiss);
//
// Names and texts are not copied: give literals or constants. Texts may hold markup (markup.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cmdline/argument.h"
#include "base/cmdline/matches.h"

namespace kiv::cmdline {

class Command {
 public:
  // What has been declared, for the parser and the help to read.
  struct Grammar {
    std::string_view name;
    std::string_view about;
    std::string_view details;
    std::string_view long_about;
    std::string_view alias;
    std::string_view version;
    std::string_view section;
    std::vector<std::string_view> sections;
    std::string (*after_help)() = nullptr;
    bool hidden = false;
    bool arguments_exclude_subcommands = false;
    bool keeps_privileges = false;
    std::vector<Argument> arguments;
    std::vector<Command> subcommands;
    std::function<int(const Matches&)> handler;
  };

  Command(std::string_view name, std::string_view about);
  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  ~Command();

  // Positionals are filled in the order declared. Options and flags are named with their dashes,
  // and belong to their own command: they stand before the name of a subcommand.
  Command&& positional(std::string_view name, std::string_view help = {}, Rules rules = {}) &&;
  Command&& optional_positional(std::string_view name, std::string_view help = {},
                                Rules rules = {}) &&;
  Command&& option(std::string_view name, std::string_view help = {}, Rules rules = {}) &&;
  Command&& required_option(std::string_view name, std::string_view help = {}, Rules rules = {}) &&;
  Command&& flag(std::string_view name, std::string_view help = {}, Rules rules = {}) &&;

  // A subcommand's name beats a positional.
  Command&& subcommand(Command command) &&;
  void add_subcommand(Command command);

  // Declares what several commands share: `.with(proof_flags)`.
  Command&& with(Command (*declare)(Command)) &&;

  // The handler returns the exit status; it takes Matches or anything made from them. A command
  // without a handler needs one of its subcommands, and shows its help when given nothing at all.
  template <class Call>
  Command&& runs(int (*handler)(const Call&)) && {
    grammar_.handler = [handler](const Matches& matches) { return handler(Call(matches)); };
    return std::move(*this);
  }

  // --help shows the about text, a full stop, an empty line and these paragraphs.
  Command&& details(std::string_view paragraphs) &&;
  // --help shows this in place of the about text.
  Command&& long_about(std::string_view text) &&;
  // Ends the help. The text is made only when help is shown.
  Command&& after_help(std::string (*text)()) &&;

  // A second name, shown in the parent's list.
  Command&& alias(std::string_view name) &&;
  // Accepted, but never listed.
  Command&& hidden() &&;
  // Adds -V and --version.
  Command&& version(std::string_view number) &&;
  // Refuses a subcommand after any of this command's own arguments.
  Command&& arguments_exclude_subcommands() &&;
  // For a program that gives up root at start: this command must not.
  Command&& keeps_privileges() &&;

  // Lists the subcommands under these headings, sorted by name. Those that name no heading with
  // listed_under() come under the first.
  Command&& sections(std::vector<std::string_view> headings) &&;
  Command&& listed_under(std::string_view heading) &&;

  const Grammar& grammar() const { return grammar_; }

  // By name or alias; null when there is none. Every command with subcommands also has `help`.
  const Command* find_subcommand(std::string_view name) const;
  bool has_subcommands() const;

 private:
  Command&& add(Argument argument);

  Grammar grammar_;
};

// The built-in `help [COMMAND]...`.
const Command& help_command();

// The commands from the root down to one of them.
using CommandPath = std::vector<const Command*>;

}  // namespace kiv::cmdline
