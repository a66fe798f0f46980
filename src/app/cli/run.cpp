/*
 * Takes the words from retired-form check to grammar, parse and handler, building only the grammar
 * they need.
 */
#include "app/cli/run.h"

#include "app/cli/retired.h"
#include "base/cmdline/parser.h"
#include "core/mail/io_bus.h"
#include "service/shell/link_sink.h"

namespace kiv::cli {

int run(Words words) {
  mail::join_default_bus(shell::shell_link_sink());
  // Retired forms are answered before parsing, which would give them just a usage error.
  if (const auto status = refuse_retired_form(words)) return *status;
  const cmdline::Command root = root_command_for(words);
  const auto parsed = cmdline::parse(root, words);
  return parsed ? parsed->run() : cmdline::emit_parse_error(parsed.error());
}

// Words that do not parse give false.
bool keeps_root(Words words) {
  const cmdline::Command root = root_command_for(words);
  const auto parsed = cmdline::parse(root, words);
  return parsed && parsed->command->grammar().keeps_privileges;
}

}  // namespace kiv::cli
