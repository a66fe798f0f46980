#pragma once

#include <optional>
#include <string>

#include "core/home/home.h"

namespace kiv::harness {

// Why the id may not be bound. The engine room's may only while the broker hosts the engine room or
// is bringing it up; a broker that cannot be asked refuses it too.
std::optional<std::string> reserved_bind_refusal(const Home& home, const EndpointId& id);

}  // namespace kiv::harness
