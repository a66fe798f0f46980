// The warning an adapter in the older spawn form earns: its shells' link tokens are on a command
// line.
#pragma once

#include "core/adapter/registry.h"

namespace kiv::cli {

enum class TokenWarning {
  always,    // `kiv adapter add`: the manifest has just been read.
  if_unsaid  // A spawn: adapters registered by an earlier release were never warned at add.
};

// Prints ADAPTER_TOKEN_ON_COMMAND_LINE when the spawn names {link_token}, and marks the adapter's
// folder so that a spawn says it once at most.
void warn_of_token_on_command_line(const Home& home, const adapter::RegisteredAdapter& adapter,
                                   TokenWarning when);

}  // namespace kiv::cli
