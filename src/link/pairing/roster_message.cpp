/*
 * Writes roster rows and tombstones as bytes and reads them back. enc_roster and dec_roster handle
 * a whole message that names each row's subnet, while put_rows and get_rows work inside a larger
 * one through the caller's writer or reader. Both directions must keep the same field order and
 * the same RowSubnets, as nothing in the bytes says which was used. The first failed read ends
 * decoding, and no partial roster is returned.
 */
#include "link/pairing/roster_message.h"

#include <utility>

#include "base/json/json.h"
#include "link/pairing/frames.h"

namespace kiv::pairing {
namespace {

using text::ByteReader;
using text::ByteWriter;

// With implied nothing is read, so the reader stays at the field after the pubkey, just as put_key
// writes nothing there.
Result<std::string> get_subnet(ByteReader& in, RowSubnets subnets) {
  if (subnets == RowSubnets::implied) return std::string();
  return in.text_field("subnet name", max_frame_size);
}

Result<trust::RosterEntry> get_member(ByteReader& in, RowSubnets subnets) {
  trust::RosterEntry entry;
  entry.pubkey_hex = KIV_TRY(in.text_field("roster pubkey", max_frame_size));
  entry.subnet = KIV_TRY(get_subnet(in, subnets));
  entry.label = KIV_TRY(in.text_field("roster label", max_frame_size));
  entry.machine_id = KIV_TRY(in.text_field("roster machine_id", max_frame_size));
  // An empty field stands for no address, which is how put_rows writes one that is absent.
  // Anything else must parse as JSON, or the whole roster is refused.
  if (const std::string_view address = KIV_TRY(in.field(max_frame_size)); !address.empty()) {
    auto value = json::parse(address);
    if (!value) return fail("roster address not json");
    entry.address = *std::move(value);
  }
  entry.last_seen = KIV_TRY(in.text_field("roster last_seen", max_frame_size));
  entry.lease_epoch = KIV_TRY(in.u64());
  return entry;
}

Result<trust::Tombstone> get_tombstone(ByteReader& in, RowSubnets subnets) {
  trust::Tombstone tombstone;
  tombstone.pubkey_hex = KIV_TRY(in.text_field("tombstone pubkey", max_frame_size));
  tombstone.subnet = KIV_TRY(get_subnet(in, subnets));
  tombstone.stamp = KIV_TRY(in.text_field("tombstone stamp", max_frame_size));
  return tombstone;
}

}  // namespace

std::string enc_roster(const trust::RosterStore& rows) {
  ByteWriter out;
  put_rows(out, rows.members, rows.tombstones, RowSubnets::named);
  return out.take();
}

std::optional<trust::RosterStore> dec_roster(ByteView bytes) {
  ByteReader in(bytes);
  auto rows = get_rows(in, RowSubnets::named);
  // get_rows stops after the last tombstone it was promised, so bytes left over show up only here.
  if (!rows || !in.at_end()) return std::nullopt;
  return *std::move(rows);
}

void put_rows(ByteWriter& out, std::span<const trust::RosterEntry> members,
              std::span<const trust::Tombstone> tombstones, RowSubnets subnets) {
  // Members and tombstones begin alike, with the pubkey and then the subnet if it is named.
  // get_member and get_tombstone rely on that order.
  const auto put_key = [&](const auto& row) {
    out.field(row.pubkey_hex);
    if (subnets == RowSubnets::named) out.field(row.subnet);
  };
  // The count is written even when it is 0, so an empty roster is two zero counts and not an empty
  // message.
  out.u32(members.size());
  for (const trust::RosterEntry& entry : members) {
    put_key(entry);
    out.field(entry.label).field(entry.machine_id);
    out.field(entry.address ? json::write(*entry.address) : "");
    out.field(entry.last_seen).u64(entry.lease_epoch);
  }
  out.u32(tombstones.size());
  for (const trust::Tombstone& tombstone : tombstones) {
    put_key(tombstone);
    out.field(tombstone.stamp);
  }
}

// The counts are the peer's word: a list grows only by rows that are there.
Result<trust::RosterStore> get_rows(ByteReader& in, RowSubnets subnets) {
  trust::RosterStore rows;
  for (std::uint32_t left = KIV_TRY(in.u32()); left > 0; --left) {
    rows.members.push_back(KIV_TRY(get_member(in, subnets)));
  }
  // The second count starts right where the last member ended, so a member field added on one side
  // only would make this read the wrong bytes.
  for (std::uint32_t left = KIV_TRY(in.u32()); left > 0; --left) {
    rows.tombstones.push_back(KIV_TRY(get_tombstone(in, subnets)));
  }
  return rows;
}

}  // namespace kiv::pairing
