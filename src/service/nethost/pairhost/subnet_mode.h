// What a joiner makes of the mode that the subnet declares for its members' control surfaces.
#pragma once

#include <functional>
#include <optional>

#include "core/home/home.h"
#include "core/mail/notif_row.h"
#include "core/trust/modes.h"

namespace kiv::nethost {

// Stores a notification of this node's, and shows it once.
using RaiseNotice = std::function<Result<>(mail::Notice)>;

// The first declaration that the node hears is captured. A later one that differs changes no access
// decision: the user is only told of it. Failures are reported, and the join stands.
void capture_or_advise_subnet_mode(const Home& home, const SubnetName& subnet,
                                   std::optional<trust::Mode> declared, const RaiseNotice& raise);

}  // namespace kiv::nethost
