/*
 * Looks words up in fixed lists and cuts payloads to a byte bound; one of exactly 16384 bytes is
 * whole, not truncated.
 */
#include "core/protocol/event_kinds.h"

#include <algorithm>

#include "base/text/utf8.h"

namespace kiv::protocol {

bool is_io_kind(std::string_view kind) { return std::ranges::count(io_kinds, kind) > 0; }

bool is_boundary_kind(std::string_view kind) {
  return std::ranges::count(boundary_kinds, kind) > 0;
}

BoundedPayload bound_payload(std::string_view payload) {
  return {text::first_bytes(payload, max_payload_bytes), payload.size() > max_payload_bytes};
}

}  // namespace kiv::protocol
