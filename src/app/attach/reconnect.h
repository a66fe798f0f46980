// Getting an attachment back after its connection was lost.
#pragma once

#include "app/attach/console.h"
#include "app/attach/ending.h"
#include "app/attach/establish.h"

namespace kiv::attach {

struct Outage {
  PumpEnd cause;
  std::optional<std::string> remote;  // As the lost attachment had it.
  os::Duration bound = reconnect_bound;
};

// Tries once a second, behind a waiting screen, and never with the request's code. Keys are thrown
// away meanwhile, but the user can detach. Otherwise gives how the attachment has ended.
Result<Established, PumpEnd> reconnect(const Home& home, AttachRequest request,
                                       const OwnerResolver& resolver, Console& console,
                                       const Outage& outage);

}  // namespace kiv::attach
