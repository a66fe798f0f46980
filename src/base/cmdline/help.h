// Lays out a command's help. The texts keep their markup; see markup.h.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/cmdline/command.h"

namespace kiv::cmdline {

enum class HelpLength { brief, full };  // -h and --help

// The help of the last command of the path, ending in a line feed. Lines are not wrapped.
std::string help_text(const CommandPath& path, HelpLength length);

// "Usage: kiv send [OPTIONS] <TARGET>", without a line feed.
std::string usage_text(const CommandPath& path);

struct Row {
  std::string name;
  std::string description;
};

std::size_t longest_name(std::span<const Row> rows);

// A line for each row: two spaces, the name padded to `width`, two spaces, the description.
std::string two_columns(std::span<const Row> rows, std::size_t width);

}  // namespace kiv::cmdline
