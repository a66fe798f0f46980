// The client side of the digest socket, for any process. No call has a time limit: a snapshot
// waits while the hub projects, and a follow lasts as long as the daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/text/result.h"
#include "core/protocol/ids.h"
#include "service/digest/model.h"

namespace kiv::digest {

Result<DigestResult> pull_snapshot(std::string_view socket_name, const EndpointId& id,
                                   const DigestOverride& over);

// Hands each update to `on_update`, starting with the whole digest when `from_version` is 0.
// Succeeds when the daemon ends the stream.
Result<> follow(std::string_view socket_name, const EndpointId& id, std::uint64_t from_version,
                const std::function<void(const DigestUpdate&)>& on_update);

// Returns once the request is written; nothing is awaited.
Result<> reproject(std::string_view socket_name, const EndpointId& id);

}  // namespace kiv::digest
