// The one-way feed by which a node pushes a subnet's seals, and then its enrollments, to a peer.
#pragma once

#include "base/json/fwd.h"
#include "core/peer/one_of.h"
#include "core/trust/enrollments.h"
#include "core/trust/seals.h"

namespace kiv::peer {

struct SealWireKinds {
  struct Seal {
    trust::SealRecord record;
  };
  struct SealEnrollment {
    trust::EnrollmentRecord record;
  };

  using Variant = std::variant<Seal, SealEnrollment>;
};
using SealWireRecord = OneOf<SealWireKinds>;

const json::Tagged<SealWireRecord>& shape_of(json::For<SealWireRecord>);

}  // namespace kiv::peer
