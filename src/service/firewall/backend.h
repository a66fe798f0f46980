// Which firewall the admission acts on: ufw when it is active, else firewalld when it is active,
// else nftables when its tool is there. A backend that is configured but cannot be read stops the
// choice rather than be passed over.
#pragma once

#include "service/firewall/tool_run.h"

namespace kiv::firewall {

enum class Backend { ufw, firewalld, nft };

// Chosen afresh for each operation.
Result<Backend> backend(const HostPaths& host);

}  // namespace kiv::firewall
