// What follows an adapter's installation or update: its [update.post] command, and its notice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/os/path.h"
#include "core/adapter/update_table.h"

namespace kiv::cli {

// What the command is told, as JSON on its standard input.
struct UpdateReport {
  std::string adapter_name;
  Path adapter_dir;
  bool applied = false;  // This run changed the adapter's files.
  std::string version;
  std::string previous_version;  // Empty at an installation.
};

// Prints one notice at most: the command's own, or the manifest's message. False when there is a
// command and it failed, which is reported.
[[nodiscard]] bool run_update_post_step(const adapter::Update& update, const UpdateReport& report);

// How an adapter's command ended, and what it said if anything: "Some(3) — no space left".
std::string describe_exit(std::optional<int> code, std::string_view last_words);

}  // namespace kiv::cli
