#include "base/cmdline/help.h"

#include <algorithm>

#include "base/text/split.h"
#include "base/text/utf8.h"

namespace kiv::cmdline {
namespace {

using Grammar = Command::Grammar;

std::string described(std::string_view brief, std::string_view details, HelpLength length) {
  if (length == HelpLength::brief || details.empty()) return std::string(brief);
  return fmt::format("{}{}\n\n{}", brief, brief.ends_with('.') ? "" : ".", details);
}

std::string about_text(const Grammar& grammar, HelpLength length) {
  if (length == HelpLength::full && !grammar.long_about.empty()) {
    return std::string(grammar.long_about);
  }
  return described(grammar.about, grammar.details, length);
}

// Appends "[label: value]" to a description.
void annotate(std::string& description, std::string_view label, std::string_view value) {
  description += fmt::format("{}[{}: {}]", description.empty() ? "" : " ", label, value);
}

Row argument_row(const Argument& argument, HelpLength length) {
  const Rules& rules = argument.rules;
  Row row{argument.spelling(), described(argument.help, rules.details, length)};
  if (!argument.is_positional()) {
    row.name.insert(0, rules.letter != 0 ? fmt::format("-{}, ", rules.letter) : "    ");
  }
  if (rules.fallback) {
    annotate(row.description, "default", rules.fallback->empty() ? "\"\"" : *rules.fallback);
  }
  if (!rules.choices.empty()) {
    annotate(row.description, "possible values", text::join(rules.choices, ", "));
  }
  return row;
}

std::vector<Row> positional_rows(const Grammar& grammar, HelpLength length) {
  std::vector<Row> rows;
  for (const Argument& argument : grammar.arguments) {
    if (argument.is_positional() && !argument.rules.hidden) {
      rows.push_back(argument_row(argument, length));
    }
  }
  return rows;
}

// The command's own options, then the global ones that it inherits, then the built-in ones.
std::vector<Row> option_rows(const CommandPath& path, HelpLength length) {
  std::vector<Row> rows;
  std::vector<std::string_view> taken;
  for (auto command = path.rbegin(); command != path.rend(); ++command) {
    for (const Argument& argument : (*command)->grammar().arguments) {
      const bool applies = command == path.rbegin() || argument.rules.global;
      if (argument.is_positional() || !applies || std::ranges::count(taken, argument.name) != 0) {
        continue;
      }
      taken.push_back(argument.name);
      if (!argument.rules.hidden) rows.push_back(argument_row(argument, length));
    }
  }
  rows.push_back({"-h, --help", "Print help"});
  if (!path.back()->grammar().version.empty()) rows.push_back({"-V, --version", "Print version"});
  return rows;
}

struct Section {
  std::string_view heading;
  std::vector<Row> rows;
};

Row command_row(const Grammar& grammar) {
  Row row{std::string(grammar.name), std::string(grammar.about)};
  if (!grammar.alias.empty()) annotate(row.description, "aliases", grammar.alias);
  return row;
}

std::vector<Section> command_sections(const Grammar& grammar) {
  std::vector<Section> sections;
  for (const std::string_view heading : grammar.sections) sections.push_back({heading});
  if (sections.empty()) sections.push_back({"Commands"});

  const auto list = [&](const Grammar& listed) {
    if (listed.hidden) return;
    const auto named = std::ranges::find(sections, listed.section, &Section::heading);
    (named == sections.end() ? sections.front() : *named).rows.push_back(command_row(listed));
  };
  for (const Command& subcommand : grammar.subcommands) list(subcommand.grammar());
  list(help_command().grammar());

  if (!grammar.sections.empty()) {
    for (Section& section : sections) std::ranges::sort(section.rows, {}, &Row::name);
  }
  return sections;
}

std::string command_lists(const Grammar& grammar) {
  const std::vector<Section> sections = command_sections(grammar);
  std::size_t width = 0;
  for (const Section& section : sections) width = std::max(width, longest_name(section.rows));
  std::string text;
  for (const Section& section : sections) {
    text += fmt::format("\n{}:\n{}", section.heading, two_columns(section.rows, width));
  }
  return text;
}

std::string argument_list(std::string_view heading, std::span<const Row> rows) {
  if (rows.empty()) return {};
  return fmt::format("\n{}:\n{}", heading, two_columns(rows, longest_name(rows)));
}

// What follows the command's name in its usage: "[OPTIONS]", required options, positionals.
std::string usage_arguments(const Grammar& grammar) {
  std::string_view options;
  std::string required;
  std::string positionals;
  for (const Argument& argument : grammar.arguments) {
    if (argument.rules.hidden) continue;
    if (argument.is_positional()) {
      positionals += " " + argument.spelling();
    } else if (argument.required) {
      required += " " + argument.spelling();
    } else {
      options = " [OPTIONS]";
    }
  }
  return fmt::format("{}{}{}", options, required, positionals);
}

// Keeps the further lines of a description in its column.
std::string indented(std::string_view text, std::size_t column) {
  std::string out;
  for (const char c : text) {
    if (c != '\n' && out.ends_with('\n')) out.append(column, ' ');
    out += c;
  }
  return out;
}

}  // namespace

std::string help_text(const CommandPath& path, HelpLength length) {
  const Grammar& grammar = path.back()->grammar();
  std::string text = fmt::format("{}\n\n{}\n", about_text(grammar, length), usage_text(path));
  if (path.back()->has_subcommands()) text += command_lists(grammar);
  text += argument_list("Arguments", positional_rows(grammar, length));
  text += argument_list("Options", option_rows(path, length));
  if (grammar.after_help != nullptr) text += "\n" + grammar.after_help();
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

std::string usage_text(const CommandPath& path) {
  const Grammar& grammar = path.back()->grammar();
  std::string names;
  for (const Command* command : path) names += fmt::format(" {}", command->grammar().name);

  std::string text = "Usage:" + names + usage_arguments(grammar);
  if (!path.back()->has_subcommands()) return text;
  if (grammar.arguments_exclude_subcommands) return text + "\n      " + names + " <COMMAND>";
  return text + (grammar.handler ? " [COMMAND]" : " <COMMAND>");
}

std::size_t longest_name(std::span<const Row> rows) {
  std::size_t longest = 0;
  for (const Row& row : rows) longest = std::max(longest, text::count_scalars(row.name));
  return longest;
}

std::string two_columns(std::span<const Row> rows, std::size_t width) {
  std::string out;
  for (const Row& row : rows) {
    out += row.description.empty() ? fmt::format("  {}\n", row.name)
                                   : fmt::format("  {:<{}}  {}\n", row.name, width,
                                                 indented(row.description, width + 4));
  }
  return out;
}

}  // namespace kiv::cmdline
