// Which subnet an endpoint's notification goes to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"
#include "core/trust/subnet_store.h"

namespace kiv::notify {

// The endpoint's anchor subnet or, for a shell, its owner's. Shells are numbered by owner, so an id
// that several owners have given out has none. Any text may be given.
std::optional<std::string> issuer_home_subnet(const Home& home, std::string_view issuer);

// The target if there is one, else the anchor; the node must hold it. The error's text is a verdict
// line.
Result<std::string> resolve_notify_subnet(const trust::SubnetStore& subnets,
                                          const std::optional<std::string>& target,
                                          const std::optional<std::string>& anchor);

}  // namespace kiv::notify
