#include "base/cmdline/parser.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/cmdline/constraints.h"
#include "base/cmdline/help.h"
#include "base/cmdline/markup.h"
#include "base/os/output.h"
#include "base/text/utf8.h"

namespace kiv::cmdline {
namespace {

// The changes of one letter (an insertion, a deletion, a replacement or a swap of neighbours) that
// turn one word into the other.
std::size_t edits_between(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The visible subcommand that a slip of one or two letters away from `typed` names, if one does.
std::optional<std::string_view> nearest_subcommand(const Command& command, std::string_view typed) {
  const std::size_t allowed = typed.size() <= 4 ? 1 : 2;
  std::optional<std::string_view> nearest;
  std::size_t fewest = allowed + 1;
  for (const Command& subcommand : command.grammar().subcommands) {
    if (subcommand.grammar().hidden) continue;
    const std::size_t edits = edits_between(typed, subcommand.grammar().name);
    if (edits < fewest) nearest = subcommand.grammar().name, fewest = edits;
  }
  return nearest;
}

using Step = Result<void, ParseError>;

bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// A declared argument, with the place where its values gather.
struct Slot {
  const Argument* argument;
  Matches::Entry* entry;
};

class Parser {
 public:
  explicit Parser(std::span<const std::string> words) : words_(words), rest_(words) {}

  Result<Parsed, ParseError> run(const Command& root) && {
    enter(root);
    while (!rest_.empty()) KIV_TRY(take_word(next_word()));
    if (path_.back() == &help_command()) return show_help_of_named_command();
    if (!grammar().handler) {
      if (nothing_follows_command_) return show_help(HelpLength::brief);
      return refuse("a subcommand is required but one was not provided");
    }
    KIV_TRY(finish_levels());
    return Parsed{path_.back(), Matches(words_, std::move(levels_))};
  }

 private:
  const Command::Grammar& grammar() const { return path_.back()->grammar(); }

  std::string_view next_word() {
    const std::string_view word = rest_.front();
    rest_ = rest_.subspan(1);
    return word;
  }

  void enter(const Command& command) {
    path_.push_back(&command);
    auto& level = levels_.emplace_back(grammar().name);
    for (const Argument& argument : grammar().arguments) level.entries.push_back({argument.name});
    typed_here_.clear();
    nothing_follows_command_ = rest_.empty();
  }

  Step take_word(std::string_view word) {
    if (only_positionals_) return take_positional(word);
    if (word == "--") {
      only_positionals_ = true;
      return {};
    }
    if (word.starts_with("--")) return take_long(word);
    if (looks_like_option(word)) return take_letters(word);
    if (const Command* subcommand = path_.back()->find_subcommand(word)) {
      return take_subcommand(*subcommand);
    }
    return take_positional(word);
  }

  Step take_subcommand(const Command& subcommand) {
    if (grammar().arguments_exclude_subcommands) {
      for (const Argument* argument : typed_here_) {
        if (argument->rules.global) continue;
        return refuse("the subcommand '{}' cannot be used with '{}'", subcommand.grammar().name,
                      argument->spelling());
      }
    }
    enter(subcommand);
    return {};
  }

  Step take_positional(std::string_view word) {
    const std::optional<Slot> slot = next_positional();
    if (!slot) {
      return path_.back()->has_subcommands() && !only_positionals_ ? refuse_subcommand(word)
                                                                   : refuse_word(word);
    }
    if (slot->argument->rules.repeat == Repeat::raw_rest) only_positionals_ = true;
    return record(*slot, word);
  }

  Step take_long(std::string_view word) {
    if (word == "--help") return show_help(HelpLength::full);
    if (word == "--version" && !grammar().version.empty()) return show_version();

    const std::string_view name = word.substr(0, word.find('='));
    const std::optional<Slot> slot = find_option([&](const Argument& argument) {
      return argument.name == name || argument.rules.alias == name;
    });
    if (!slot) return refuse_word(word);

    const bool is_flag = slot->argument->kind == Argument::Kind::flag;
    if (name.size() < word.size()) {
      if (is_flag) return refuse("the argument '{}' takes no value", name);
      return record(*slot, word.substr(name.size() + 1));
    }
    if (is_flag) return record(*slot, std::nullopt);
    return take_value(*slot);
  }

  Step take_value(Slot slot) {
    if (!rest_.empty() && !looks_like_option(rest_.front())) return record(slot, next_word());
    const std::string tip =
        rest_.empty() ? ""
                      : fmt::format("\n\n  tip: to pass '{0}' as its value, write '{1}={0}'",
                                    rest_.front(), slot.argument->name);
    return refuse("a value is required for '{}' but none was supplied{}", slot.argument->spelling(),
                  tip);
  }

  Step take_letters(std::string_view word) {
    for (const char letter : word.substr(1)) {
      if (letter == 'h') return show_help(HelpLength::brief);
      if (letter == 'V' && !grammar().version.empty()) return show_version();
      const std::optional<Slot> slot =
          find_option([&](const Argument& argument) { return argument.rules.letter == letter; });
      if (!slot) return refuse_word(word);
      KIV_TRY(record(*slot, std::nullopt));
    }
    return {};
  }

  Step record(Slot slot, std::optional<std::string_view> value) {
    const Argument& argument = *slot.argument;
    const bool once = argument.rules.repeat == Repeat::once;
    if (once && std::ranges::count(typed_here_, &argument) != 0) {
      return refuse("the argument '{}' cannot be used more than once", argument.spelling());
    }
    if (once) slot.entry->values.clear();  // A global option, given again further down.
    typed_here_.push_back(&argument);
    slot.entry->given = true;
    if (!value) return {};
    const Result<> added = add_value(argument, *value, *slot.entry);
    if (!added) return refuse("{}", added.error());
    return {};
  }

  // Among the current command's options, then among the global ones above it.
  std::optional<Slot> find_option(auto is_wanted) {
    for (std::size_t depth = path_.size(); depth-- > 0;) {
      const auto& arguments = path_[depth]->grammar().arguments;
      for (std::size_t i = 0; i < arguments.size(); ++i) {
        const bool applies = depth + 1 == path_.size() || arguments[i].rules.global;
        if (applies && is_wanted(arguments[i])) {
          return Slot{&arguments[i], &levels_[depth].entries[i]};
        }
      }
    }
    return std::nullopt;
  }

  std::optional<Slot> next_positional() {
    const auto& arguments = grammar().arguments;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      Matches::Entry& entry = levels_.back().entries[i];
      const bool has_room = !entry.given || arguments[i].rules.repeat != Repeat::once;
      if (arguments[i].is_positional() && has_room) return Slot{&arguments[i], &entry};
    }
    return std::nullopt;
  }

  // Checks each command's arguments together and fills in the fallbacks.
  Step finish_levels() {
    for (std::size_t depth = 0; depth < path_.size(); ++depth) {
      const auto& arguments = path_[depth]->grammar().arguments;
      auto& entries = levels_[depth].entries;
      if (const Result<> checked = check_combination(arguments, entries); !checked) {
        path_.resize(depth + 1);
        return refuse("{}", checked.error());
      }
      for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& fallback = arguments[i].rules.fallback;
        if (fallback && !entries[i].given) entries[i].values.emplace_back(*fallback);
      }
    }
    return {};
  }

  std::unexpected<ParseError> show_help_of_named_command() {
    path_.pop_back();
    for (const std::string& name : levels_.back().entries.front().values) {
      const Command* subcommand = path_.back()->find_subcommand(name);
      if (subcommand == nullptr) return refuse_subcommand(name);
      path_.push_back(subcommand);
    }
    return show_help(HelpLength::full);
  }

  std::unexpected<ParseError> show_help(HelpLength length) const {
    return fail(ParseError{ParseStop::help, help_text(path_, length)});
  }

  std::unexpected<ParseError> show_version() const {
    return fail(ParseStop::version, "{} {}\n", grammar().name, grammar().version);
  }

  std::unexpected<ParseError> refuse_word(std::string_view word) const {
    return refuse("unexpected argument '{}' found", word);
  }

  std::unexpected<ParseError> refuse_subcommand(std::string_view name) const {
    const std::optional<std::string_view> near = nearest_subcommand(*path_.back(), name);
    const std::string tip =
        near ? fmt::format("\n\n  tip: a similar subcommand exists: '{}'", *near) : "";
    return refuse("the subcommand '{}' wasn't recognized{}", name, tip);
  }

  template <class... Args>
  std::unexpected<ParseError> refuse(fmt::format_string<Args...> reason, Args&&... args) const {
    return fail(ParseStop::usage, "error: {}\n\n{}\n\nFor more information, try '--help'.\n",
                text::utf8_lossy(fmt::format(reason, std::forward<Args>(args)...)),
                usage_text(path_));
  }

  std::span<const std::string> words_;
  std::span<const std::string> rest_;
  CommandPath path_;
  std::vector<Matches::Level> levels_;       // Parallel to path_.
  std::vector<const Argument*> typed_here_;  // Since the current command's name.
  bool nothing_follows_command_ = false;
  bool only_positionals_ = false;
};

}  // namespace

Result<Parsed, ParseError> parse(const Command& root, std::span<const std::string> words) {
  return Parser(words).run(root);
}

int emit_parse_error(const ParseError& error) {
  if (error.kind == ParseStop::usage) {
    os::eprint("{}", error.text);
    return 2;
  }
  os::print("{}", error.kind == ParseStop::help ? render(error.text, stdout_color()) : error.text);
  return 0;
}

}  // namespace kiv::cmdline
