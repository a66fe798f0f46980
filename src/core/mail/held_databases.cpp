/*
 * Opens the registry first, then the index; the first failure is returned and nothing is held.
 */
#include "core/mail/held_databases.h"

#include "core/mail/short_id.h"

namespace kiv::mail {

Result<HeldDatabases> HeldDatabases::open(const Home& home) {
  auto registry = KIV_TRY(home::AddressBook::open(home));
  return HeldDatabases(std::move(registry), KIV_TRY(open_index(home)));
}

}  // namespace kiv::mail
