#include "core/trust/new_id.h"

#include "core/home/perch.h"
#include "core/trust/engine_room.h"

namespace kiv::trust {

std::optional<std::string> new_id_refusal(const EndpointId& id) {
  if (home::nest_kind(id) == home::NestKind::none) return reserved_id_refusal(id);
  return "ids that end in -psyche or -w<digits> are reserved for an endpoint's psyche and workers";
}

}  // namespace kiv::trust
