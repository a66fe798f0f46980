/*
 * Looks for the {link_token} placeholder in an adapter's spawn text and warns on standard error,
 * using an empty marker file in the adapter's folder as its memory. An adapter without a shell
 * section is left alone.
 */
#include "app/cli/adapter/token_warning.h"

#include "base/os/file.h"
#include "base/os/output.h"

namespace kiv::cli {

void warn_of_token_on_command_line(const Home& home, const adapter::RegisteredAdapter& adapter,
                                   TokenWarning when) {
  const auto& shell = adapter.manifest.shell;
  if (!shell || !shell->spawn.contains("{link_token}")) return;
  const Path said = home.adapters_dir() / adapter.record.name / "token-warning.said";
  // The marker silences only if_unsaid; with always the warning is printed again and the marker
  // rewritten.
  if (when == TokenWarning::if_unsaid && os::exists(said)) return;
  os::eprintln(
      "ADAPTER_TOKEN_ON_COMMAND_LINE:{}: [shell] spawn names {{link_token}}, which puts each "
      "shell's link token on a command line that every account on this machine can read; the "
      "program finds it in KIV_LINK_TOKEN, where the kiv api verbs take it without --link",
      adapter.record.name);
  // Unmarked, the next spawn says it again: no worse than saying it once.
  std::ignore = os::write_file(said, "");
}

}  // namespace kiv::cli
