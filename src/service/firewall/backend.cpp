/*
 * Asks the candidates in order of precedence and stops at the first yes; a failed probe returns at
 * once, before later candidates are asked.
 */
#include "service/firewall/backend.h"

#include "service/firewall/firewalld.h"
#include "service/firewall/ufw.h"

namespace kiv::firewall {

Result<Backend> backend(const HostPaths& host) {
  if (KIV_TRY(ufw_active(host))) return Backend::ufw;
  if (KIV_TRY(firewalld_active(host))) return Backend::firewalld;
  if (executable(host, "nft")) return Backend::nft;
  return fail("no readable UFW, firewalld, or nft backend is available");
}

}  // namespace kiv::firewall
