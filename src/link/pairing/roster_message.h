// The rows and tombstones of a roster as they travel: between members after a proof, and to a
// joiner within a pairing's last frame.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/text/binary.h"
#include "core/trust/roster.h"

namespace kiv::pairing {

std::string enc_roster(const trust::RosterStore& rows);
// None for anything malformed, a byte too many included.
std::optional<trust::RosterStore> dec_roster(ByteView bytes);

// A pairing is about one subnet, so its rows leave that out, and it is read as empty.
enum class RowSubnets { named, implied };

void put_rows(text::ByteWriter& out, std::span<const trust::RosterEntry> members,
              std::span<const trust::Tombstone> tombstones, RowSubnets subnets);
Result<trust::RosterStore> get_rows(text::ByteReader& in, RowSubnets subnets);

}  // namespace kiv::pairing
