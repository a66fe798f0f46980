/*
 * Derives a binder's marker from its path, and tests comments by the prefix alone or by the full
 * form.
 */
#include "service/firewall/marker.h"

#include "base/crypto/hash.h"
#include "base/text/ascii.h"

namespace kiv::firewall {

std::string ownership_marker(const Path& binder) {
  return std::string(marker_prefix) + crypto::sha256_hex(binder.native());
}

bool is_owned(std::string_view comment) { return comment.starts_with(marker_prefix); }

bool is_well_formed_marker(std::string_view comment) {
  // The prefix has 17 bytes, so a marker has 81; is_owned comes first, as a foreign comment can be
  // that long.
  if (!is_owned(comment) || comment.size() != marker_prefix.size() + 64) return false;
  return text::all_bytes(comment.substr(marker_prefix.size()),
                         [](char c) { return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
}

}  // namespace kiv::firewall
