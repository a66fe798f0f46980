// Message attachments: each file is snapshotted into the serving registry at send time, and the
// message carries only its link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/os/path.h"
#include "core/home/home.h"
#include "core/protocol/attachment_ref.h"

namespace kiv::cli {

inline constexpr std::uint64_t default_attachment_ttl_ms = 2'592'000'000;  // 30 days.

// Absolute, lexically normal paths of regular files, or the text that refuses one.
Result<std::vector<Path>, std::string> resolve_sources(const std::vector<std::string>& sources);

// Serves each path as an attachment. Those served before a failure stay served until they expire.
Result<std::vector<protocol::AttachmentRef>, std::string> register_attachments(
    const Home& home, const std::vector<Path>& paths, std::uint64_t ttl_ms,
    const std::optional<std::string>& origin, const std::optional<std::string>& audience);

// The compact JSON array of the "attachments" attribute; none for no attachments.
std::optional<std::string> attachments_attr(const std::vector<protocol::AttachmentRef>& refs);

}  // namespace kiv::cli
