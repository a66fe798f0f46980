// Launching and closing shell instances, and what an owner's rest edges do to them. Every launch
// puts a new link token in force; every close retires it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/this_process.h"
#include "base/text/result.h"
#include "core/adapter/shell_table.h"
#include "core/home/home.h"
#include "service/shell/link_token.h"

namespace kiv::shell {

// The adapter that an instance was made from, as this home has it registered.
struct ShellAdapter {
  adapter::Shell table;
  std::optional<Path> dir;  // Where its programs lie.
};
std::optional<ShellAdapter> shell_adapter(const Home& home, std::string_view adapter_name);

// The filled spawn template, the program first, and the token that it launches under, which the
// program finds in its environment (`adapter::link_token_variable`).
struct SpawnCommand {
  std::vector<std::string> argv;
  std::string token;
};

// Rotates the token (re-stamping what waits), kills a leftover waker and fills the spawn template.
Result<SpawnCommand> fill_spawn_command(const Home& home, const ShellRef& shell,
                                        std::string_view adapter_name, const ShellAdapter& adapter);

// A shell that reads standard input runs as a broker session, "<owner>/shells/<id>"; any other is
// started detached. The pid is 0 when the broker did not say.
Result<os::Pid> launch_shell(const Home& home, const ShellRef& shell, std::string_view adapter_name,
                             const ShellAdapter& adapter);

// Asks a live shell to close when its table says how, waits for it as long as the table allows,
// kills it and its waker, and retires its link. True when the record stays, offline; an ephemeral
// shell's is removed.
Result<bool> close_shell(const Home& home, const ShellRef& shell,
                         const std::optional<adapter::Shell>& table);

// Kills the recorded process once it is proven to be the one that was launched.
void kill_shell_at(const home::Perch& shell);

struct OwnerEdge {
  bool closing = false;      // The owner went to rest: online shells close.
  bool relaunching = false;  // It came back: persistent offline shells start again.
};
// One line for each shell that failed.
std::vector<std::string> cascade_owner_edge(const Home& home, const PerchName& owner,
                                            OwnerEdge edge);

}  // namespace kiv::shell
