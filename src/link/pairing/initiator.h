// The joining node's side of a pairing.
//
// A ceremony can take a minute, so it touches no store. Apply its outcome afterwards, each half
// within an update of its store:
//
//   KIV_TRY(SubnetStore::update(home, [&](SubnetStore& store) {
//     return adopt_subnet(store, admission, clock);
//   }));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/trust/roster.h"
#include "core/trust/subnet_store.h"
#include "link/pairing/frames.h"
#include "link/transport/connection.h"

namespace kiv::pairing {

struct JoinRequest {
  protocol::PublicKey own_key;
  SubnetName subnet;
  // The members' or the admins', of this step or of the one before, exactly as it is to be tried.
  std::string code;
  std::uint64_t now_secs = 0;  // By the ceremony clock.
  std::optional<NodeIntro> intro;
};

// What the responder handed over.
struct Admission {
  trust::JoinedSubnet subnet;
  std::vector<trust::RosterEntry> members;
  std::vector<trust::Tombstone> tombstones;
};

// Runs one ceremony on a pair_alpn connection to a member.
WireResult<Admission> run_initiator(const transport::Connection& connection,
                                    const JoinRequest& request, os::Deadline deadline);

// A subnet of that name that the node holds already stays as it is.
Result<> adopt_subnet(trust::SubnetStore& subnets, const Admission& admission,
                      const os::Clock& clock);
// Merges the rows and tombstones, all as those of the joined subnet.
void adopt_roster(trust::RosterStore& roster, const Admission& admission);

}  // namespace kiv::pairing
