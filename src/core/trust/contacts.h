// The endpoints on other nodes with which messages were exchanged in the last 14 days, in
// identity/trust/contacts.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "base/text/result.h"
#include "core/home/home.h"

namespace kiv::trust {

enum class ContactDirection { inbound, outbound };

// An endpoint that was seen in both directions has two rows.
struct ContactRow {
  ContactDirection direction = ContactDirection::inbound;
  std::string endpoint;
  std::string node;
  std::uint64_t last_seen_ms = 0;
};

struct ContactLedger {
  std::vector<ContactRow> rows;

  static Path path(const Home& home);
  // A damaged file reads as empty. Old rows go only when another is recorded.
  static ContactLedger load(const Home& home);
  // For whoever shows the rows: a damaged file is an error that names it.
  static Result<ContactLedger> load_checked(const Home& home);

  void record(const ContactRow& contact);
};

// Records the contact in the file, as a best effort.
void note_contact(const Home& home, ContactDirection direction, std::string_view endpoint,
                  std::string_view node, std::uint64_t now_ms);

const json::Names<ContactDirection>& shape_of(json::For<ContactDirection>);
const json::Shape<ContactRow>& shape_of(json::For<ContactRow>);
const json::Shape<ContactLedger>& shape_of(json::For<ContactLedger>);

}  // namespace kiv::trust
