// What `kiv how-to` prints: guides for an agent to read and follow, with the markup of help texts.
#pragma once

#include <span>
#include <string_view>

namespace kiv::cli {

struct Guide {
  std::string_view topic;
  std::string_view summary;
  std::string_view text;  // Ends in a line feed.
};

std::span<const Guide> guides();

}  // namespace kiv::cli
