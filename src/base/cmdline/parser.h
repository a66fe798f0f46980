// Reads a command line against a grammar.
//
// Names are never abbreviated. An option's value follows "=" or is the next word, which then must
// not look like an option. After "--" every word is a positional. Every command takes -h and
// --help.
#pragma once

#include <span>
#include <string>

#include "base/cmdline/command.h"
#include "base/cmdline/matches.h"
#include "base/text/result.h"

namespace kiv::cmdline {

// Why no handler is to run. The text is what to show.
enum class ParseStop { help, version, usage };
using ParseError = ErrorOf<ParseStop>;

struct Parsed {
  const Command* command;  // Points into the grammar that was given.
  Matches matches;

  // Runs the command's handler and gives the exit status.
  int run() const { return command->grammar().handler(matches); }
};

// `words` are the arguments after the program's name. Parsing prints and changes nothing.
Result<Parsed, ParseError> parse(const Command& root, std::span<const std::string> words);

// Shows help or the version on standard output and gives 0, or a usage error on standard error
// and gives 2.
int emit_parse_error(const ParseError& error);

}  // namespace kiv::cmdline
