/*
 * Holds subnet records in memory and moves their seeds, admin seeds and modes forward. Methods
 * that change an existing record fetch it by name first, so an unknown name fails before anything
 * is touched. Seeds are kept as hex text and decoded on demand. The epoch decides whether a peer's
 * offer is taken: a seed needs a later one, an admin seed an equal or later one. No method here
 * writes the file; the shapes at the end tie the fields to their JSON keys.
 */
#include "core/trust/subnet_store.h"

#include <utility>

#include "base/json/shape.h"
#include "base/text/encoding.h"
#include "core/trust/find_row.h"

namespace kiv::trust {
namespace {

// The predicate keeps a view of the name, not a copy, so the text must outlive the search and stay
// unchanged during it.
auto is_named(std::string_view name) {
  return [name](const SubnetRecord& record) { return record.name == name; };
}

// The pointer leads into the store's vector and holds only until a record is added or removed.
Result<SubnetRecord*> held(SubnetStore& store, std::string_view name) {
  if (SubnetRecord* record = find_row(store.subnets, is_named(name))) return record;
  return fail(ErrorKind::not_found, "subnet not found: {}", name);
}

// The old hex moves to prev_seed_hex as the new one takes its place, so one earlier seed survives:
// after seeds A, B and C the record holds C and B.
void replace_seed(SubnetRecord& record, const SubnetSeed& seed, std::uint64_t epoch) {
  record.prev_seed_hex = std::exchange(record.seed_hex, text::hex_encode(seed));
  record.epoch = epoch;
}

// Whether it was a change.
template <class T>
bool assign(std::optional<T>& member, const std::optional<T>& value) {
  // The exchange hands back the old value for the comparison, so storing an equal value answers
  // false.
  return std::exchange(member, value) != value;
}

}  // namespace

std::optional<SubnetSeed> SubnetRecord::seed_bytes() const { return decode_seed(seed_hex); }

// The earlier seed's epoch is not stored but derived: at epoch 3 it is 2. Epoch 0 has nothing
// before it, and subtracting there would wrap to the largest value.
std::optional<PreviousSeed> SubnetRecord::prev_seed_bytes() const {
  const std::optional<SubnetSeed> seed = decode_seed(prev_seed_hex);
  if (!seed || epoch == 0) return std::nullopt;
  return PreviousSeed{*seed, epoch - 1};
}

std::optional<SubnetSeed> SubnetRecord::admin_seed_bytes() const {
  return decode_seed(admin_seed_hex);
}

json::Store SubnetStore::file(const Home& home) {
  // The file holds seeds as plain hex, so its mode lets only the owner read or write it.
  return {.path = home.subnet_file(),
          .mode = 0600,
          .durable = true,
          .names_file = true,
          .error_context = "subnet store io"};
}

const SubnetRecord* SubnetStore::find(std::string_view name) const {
  return find_row(subnets, is_named(name));
}

std::vector<std::string> SubnetStore::names() const {
  std::vector<std::string> names;
  names.reserve(subnets.size());
  for (const SubnetRecord& record : subnets) names.push_back(record.name.str());
  return names;
}

// Creating is joining with two newly minted seeds at epoch 1, so the check for a taken name is
// shared with add_joined.
Result<SubnetRecord> SubnetStore::create_subnet(const SubnetName& name, std::optional<Mode> mode,
                                                const os::Clock& clock) {
  return add_joined(
      {.name = name, .seed = mint_seed(), .epoch = 1, .admin_seed = mint_seed(), .mode = mode},
      clock);
}

Result<SubnetRecord> SubnetStore::add_joined(const JoinedSubnet& joined, const os::Clock& clock) {
  if (find(joined.name)) {
    return fail(ErrorKind::already_exists, "subnet already exists: {}", joined.name);
  }
  SubnetRecord record{.name = joined.name,
                      .seed_hex = text::hex_encode(joined.seed),
                      .epoch = joined.epoch,
                      .mode = joined.mode,
                      .created = std::to_string(clock.now_secs())};
  if (joined.admin_seed) record.admin_seed_hex = text::hex_encode(*joined.admin_seed);
  // The caller gets a copy of the new record, which later changes to the store do not reach.
  return subnets.emplace_back(std::move(record));
}

bool SubnetStore::remove(std::string_view name) {
  // The name may be borrowed from a record that is about to move.
  const std::string wanted(name);
  return std::erase_if(subnets, is_named(wanted)) > 0;
}

Result<SubnetRecord> SubnetStore::rotate_seed(std::string_view name,
                                              const std::optional<SubnetSeed>& admin_seed) {
  SubnetRecord& record = *KIV_TRY(held(*this, name));
  // Were it to wrap to 0, the seed just given up would count as the later one.
  replace_seed(record, mint_seed(), record.epoch == UINT64_MAX ? record.epoch : record.epoch + 1);
  if (admin_seed) record.admin_seed_hex = text::hex_encode(*admin_seed);
  return record;
}

Result<bool> SubnetStore::adopt_rotation(std::string_view name, const SubnetSeed& seed,
                                         std::uint64_t epoch) {
  SubnetRecord& record = *KIV_TRY(held(*this, name));
  // An equal epoch is refused too: taking it would push the current seed into the previous slot
  // and lose the one there. At epoch 2, offers of 1 and 2 change nothing, while 3 or 9 is taken
  // and becomes the record's epoch.
  if (epoch <= record.epoch) return false;
  replace_seed(record, seed, epoch);
  return true;
}

Result<bool> SubnetStore::adopt_admin_rotation(std::string_view name, const SubnetSeed& admin_seed,
                                               std::uint64_t epoch) {
  SubnetRecord& record = *KIV_TRY(held(*this, name));
  // An equal epoch passes here, unlike in adopt_rotation. At epoch 2 an admin seed offered with 2
  // or 9 is taken and one with 1 is not. The record's epoch stays at 2 even after 9, and an
  // identical admin seed answers false.
  if (epoch < record.epoch) return false;
  return assign(record.admin_seed_hex, std::optional(text::hex_encode(admin_seed)));
}

Result<bool> SubnetStore::note_declared_seen(std::string_view name, Mode declared,
                                             std::uint64_t seen_ms) {
  SubnetRecord& record = *KIV_TRY(held(*this, name));
  std::optional<DeclaredSeen> note;
  // A record without a mode differs from any declared one, so it gets a note. When the modes
  // agree, the note stays empty and the assignment below erases an older one. That comparison
  // covers seen_ms, so the same mode seen at another time counts as a change.
  if (record.mode != declared) note = DeclaredSeen{declared, seen_ms};
  return assign(record.declared_seen, note);
}

Result<std::optional<Mode>> SubnetStore::adopt_declared_seen(std::string_view name) {
  SubnetRecord& record = *KIV_TRY(held(*this, name));
  // Taking the note out as it is read means that it is adopted once; a second call finds none and
  // leaves the mode alone.
  const std::optional<DeclaredSeen> note = std::exchange(record.declared_seen, std::nullopt);
  if (!note) return std::nullopt;
  record.mode = note->mode;
  return record.mode;
}

const json::Shape<DeclaredSeen>& shape_of(json::For<DeclaredSeen>) {
  static const json::Shape<DeclaredSeen> shape{
      json::required("mode", &DeclaredSeen::mode),
      json::defaulted("seen_ms", &DeclaredSeen::seen_ms),
  };
  return shape;
}

// The keys are the format of the stored file, so renaming one here would no longer match files
// already written. The shape is built on the first call and shared from then on.
const json::Shape<SubnetRecord>& shape_of(json::For<SubnetRecord>) {
  static const json::Shape<SubnetRecord> shape{
      json::required("name", &SubnetRecord::name),
      json::required("seed_hex", &SubnetRecord::seed_hex),
      json::required("epoch", &SubnetRecord::epoch),
      json::optional("prev_seed_hex", &SubnetRecord::prev_seed_hex),
      json::optional("admin_seed_hex", &SubnetRecord::admin_seed_hex),
      json::optional("mode", &SubnetRecord::mode),
      json::optional("declared_seen", &SubnetRecord::declared_seen),
      json::optional("user", &SubnetRecord::user),
      json::required("created", &SubnetRecord::created),
      json::defaulted("hide_new_endpoints", &SubnetRecord::hide_new_endpoints),
  };
  return shape;
}

const json::Shape<SubnetStore>& shape_of(json::For<SubnetStore>) {
  static const json::Shape<SubnetStore> shape{json::defaulted("subnets", &SubnetStore::subnets)};
  return shape;
}

}  // namespace kiv::trust
