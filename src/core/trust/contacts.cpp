/*
 * Keeps the contact ledger through the generic JSON store. `note_contact` updates the file in one
 * step and leaves it to `record` to merge the sighting into the rows. The `shape_of` functions
 * tell the store which keys to read and write, and readers choose between a lenient and a strict
 * load.
 */
#include "core/trust/contacts.h"

#include <tuple>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "core/trust/sightings.h"

namespace kiv::trust {
namespace {

// 14 days in milliseconds: 14 × 86,400,000.
constexpr std::uint64_t contact_ttl_ms = 1'209'600'000;

// One flag sets two options that belong together: a strict load also names the file in its error.
json::Store contacts_file(const Home& home, bool lenient = true) {
  return {.path = home.trust_dir() / "contacts.json",
          .lenient = lenient,
          .layout = json::Layout::compact,
          .names_file = !lenient};
}

}  // namespace

Path ContactLedger::path(const Home& home) { return contacts_file(home).path; }

ContactLedger ContactLedger::load(const Home& home) {
  return *json::load_store<ContactLedger>(contacts_file(home));
}

Result<ContactLedger> ContactLedger::load_checked(const Home& home) {
  return json::load_store<ContactLedger>(contacts_file(home, false));
}

void ContactLedger::record(const ContactRow& contact) {
  // The time is left out, so a later message from the same endpoint matches its earlier row. With
  // the node in the comparison, "bob" on two nodes makes two rows.
  const auto is_same = [&](const ContactRow& row) {
    return row.direction == contact.direction && row.endpoint == contact.endpoint &&
           row.node == contact.node;
  };
  record_sighting(rows, contact, &ContactRow::last_seen_ms, contact_ttl_ms, is_same);
}

void note_contact(const Home& home, ContactDirection direction, std::string_view endpoint,
                  std::string_view node, std::uint64_t now_ms) {
  std::ignore = json::update_store<ContactLedger>(contacts_file(home), [&](ContactLedger& ledger) {
    // Filled by position, in the field order of ContactRow. Endpoint and node are both strings, so
    // swapping them would still compile.
    ledger.record({direction, std::string(endpoint), std::string(node), now_ms});
  });
}

const json::Names<ContactDirection>& shape_of(json::For<ContactDirection>) {
  using enum ContactDirection;
  static const json::Names<ContactDirection> names{{inbound, "inbound"}, {outbound, "outbound"}};
  return names;
}

const json::Shape<ContactRow>& shape_of(json::For<ContactRow>) {
  static const json::Shape<ContactRow> shape{
      json::required("direction", &ContactRow::direction),
      json::required("endpoint", &ContactRow::endpoint),
      json::required("node", &ContactRow::node),
      json::required("last_seen_ms", &ContactRow::last_seen_ms),
  };
  return shape;
}

const json::Shape<ContactLedger>& shape_of(json::For<ContactLedger>) {
  // A file without `rows` reads as an empty ledger, whereas a row has to have all four of its
  // keys.
  static const json::Shape<ContactLedger> shape{json::defaulted("rows", &ContactLedger::rows)};
  return shape;
}

}  // namespace kiv::trust
