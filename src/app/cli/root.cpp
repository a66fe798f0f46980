#include "app/cli/root.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "app/cli/family.h"
#include "app/cli/pick.h"
#include "base/cmdline/help.h"
#include "base/cmdline/markup.h"
#include "base/os/fd.h"
#include "core/protocol/version.h"

namespace kiv::cli {

#define KIV_FAMILY(audience, name, grammar) Command grammar();
#include "app/cli/families.def"
#undef KIV_FAMILY

namespace {

constexpr std::string_view about =
    "kiv — a harness-independent core for an agent ecosystem: inter-agent messaging, live-agent "
    "lifecycle, terminal hosting, P2P networking, seamless self-update. Docs: "
    "http://localhost:5474 (kiv docs url)";

constexpr std::string_view json_help =
    "Emit machine-readable JSON instead of the human view. Honored by the read/status commands "
    "(list, whoami, status, description, role, the *-list queries, how-to); action commands ignore "
    "it";

namespace heading {
constexpr std::string_view user = "User commands";
constexpr std::string_view agent = "Agent commands";
}  // namespace heading

struct Family {
  std::string_view heading;
  std::string_view name;
  Command (*grammar)();
};

constexpr Family families[] = {
#define KIV_FAMILY(audience, name, grammar) {heading::audience, name, grammar},
#include "app/cli/families.def"
#undef KIV_FAMILY
};

// A family's other spelling, which its grammar answers to too, so that a line that uses it builds
// that family alone. The daemon and the brain are started as `kiv daemon …`, and keep the grammar
// that they were parsed with for as long as they run.
struct Alias {
  std::string_view name;
  std::string_view family;
};
constexpr Alias aliases[] = {{"daemon", "node"}};

const Family* family_named(std::string_view name) {
  const auto* const alias = std::ranges::find(aliases, name, &Alias::name);
  if (alias != std::end(aliases)) name = alias->family;
  const auto* const family = std::ranges::find(families, name, &Family::name);
  return family == std::end(families) ? nullptr : family;
}

int cmd_bare(const Invocation& call) {
  if (os::is_terminal(STDIN_FILENO) && os::is_terminal(STDOUT_FILENO)) return cmd_pick(call.home());
  const Command root = root_command();
  const std::string help = cmdline::help_text({&root}, cmdline::HelpLength::brief);
  os::println("{}", cmdline::render(help, cmdline::stdout_color()));
  return 0;
}

Command root_over(std::span<const Family> chosen) {
  Command root = Command("kiv", about)
                     .version(product_version)
                     .flag("--json", json_help, {.global = true})
                     .sections({heading::user, heading::agent})
                     .runs(cmd_bare);
  for (const Family& family : chosen) {
    root.add_subcommand(family.grammar().listed_under(family.heading));
  }
  return root;
}

}  // namespace

Command root_command() { return root_over(families); }

Command root_command_for(Words words) {
  const auto name = std::ranges::find_if(words, [](const auto& word) { return word != "--json"; });
  if (name == words.end()) return root_command();
  // The version is printed before any family is looked at.
  if (*name == "--version" || *name == "-V") return root_over({});
  const Family* const family = family_named(*name);
  return family == nullptr ? root_command() : root_over({family, 1});
}

}  // namespace kiv::cli
