// `kiv update fetch`: downloads, checks and stages the latest signed release of kiv-core.
#pragma once

#include <optional>
#include <string>

#include "core/home/home.h"

namespace kiv::cli {

struct FetchOptions {
  std::optional<std::string> channel;
  std::optional<std::string> tag;
  bool apply = false;
};

// Gives the exit status. `apply` is run with the home when the fetch leaves something to install.
int update_fetch(const Home& home, const FetchOptions& options, int (*apply)(const Home&));

}  // namespace kiv::cli
