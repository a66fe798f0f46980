// The adapter that a call of the harness API works under.
#pragma once

#include <optional>
#include <string>

#include "core/adapter/manifest.h"
#include "core/home/home.h"

namespace kiv::harness {

struct CallContext {
  std::optional<std::string> adapter;         // "name[:profile]" as passed, even if it is unknown.
  std::optional<adapter::Manifest> manifest;  // With the profile laid over it.
  std::optional<Path> adapter_dir;
};

// An option alone is looked up in the registry, and gives no manifest if it is not there. A
// manifest file must load, and be the option's adapter; the error's text is a verdict line.
Result<CallContext> resolve_call_context(const Home& home, std::optional<std::string> option,
                                         const std::optional<Path>& manifest_file);

}  // namespace kiv::harness
