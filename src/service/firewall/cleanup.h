// Removing the admissions that this system owns, and proving that none is left. Unlike reconcile
// these look at ufw, firewalld and nftables alike, whichever is active, and take whatever cannot be
// inspected for a failure, never for a clean host. Nothing that is not owned is ever deleted.
#pragma once

#include <string>

#include "service/firewall/tool_run.h"

namespace kiv::firewall {

// Every owned rule and policy port, on all three backends. Each stage ends at its first failure
// and the next runs regardless; the failures are joined by "; " in the order ufw, firewalld,
// nftables. Not atomic: running it again starts from fresh listings.
Result<> clear_admissions(const HostPaths& host);

// The clearing, then the deletion of the owned permanent firewalld policy; succeeds only when the
// host is then proven clean.
Result<> cleanup(const HostPaths& host);

// Whether no owned admission remains anywhere. Reads only.
Result<bool> is_clean(const HostPaths& host);

// The operator's instructions for removing owned admissions by hand: one line, the same on every
// host.
std::string manual_cleanup_text();

}  // namespace kiv::firewall
