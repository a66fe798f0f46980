// The ownership marker: the comment, or the policy's short text, by which an admission is known as
// this system's own, and as that of one binder.
#pragma once

#include <string>
#include <string_view>

#include "base/os/path.h"

namespace kiv::firewall {

// "v1" is the marker's format.
inline constexpr std::string_view marker_prefix = "kiv-bootstrap-v1-";

// The prefix and the SHA-256 of the path's bytes as given, in 64 lower-case hexadecimal digits.
// Another spelling of the same file is another binder.
std::string ownership_marker(const Path& binder);

// Whatever starts with the prefix is owned, by some binder; only a well-formed marker may be
// deleted or adopted.
bool is_owned(std::string_view comment);
bool is_well_formed_marker(std::string_view comment);

}  // namespace kiv::firewall
