// What an agent can ask for from inside its ordinary output. Markers in Markdown code do not count.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::protocol {

// "@<ops,alice check the build@>" sends a message.
struct ShortformTag {
  std::vector<std::string> targets;  // At least one; not yet checked as addresses.
  std::string text;                  // As written, and never blank.

  bool operator==(const ShortformTag&) const = default;
};

std::vector<ShortformTag> parse_tags(std::string_view text);

// ";;ship it;;" asks for a seal.
struct SealMintSpan {
  std::string text;   // As written, and never blank.
  bool bare = false;  // It had no closing marker, and ran to the end of the text.

  bool operator==(const SealMintSpan&) const = default;
};

std::vector<SealMintSpan> parse_seal_mints(std::string_view text);

}  // namespace kiv::protocol
