/*
 * Guards the operations for outside callers, then forwards them to kiv::firewall with the host
 * moved to the front. The changing calls pass the gate before their arguments are looked at; the
 * reading calls skip it.
 */
#include "service/firewall/bootstrap.h"

#include "service/firewall/admission.h"
#include "service/firewall/cleanup.h"

namespace kiv::firewall::bootstrap {
namespace {

// Pure checks, no tool runs: `bin/kiv` is refused as relative, and port 0 as no actual port.
Result<> check_supplied(const Path& binder, std::uint16_t port) {
  if (port == 0 || !binder.is_absolute()) {
    return fail("broker did not supply an absolute binder and actual TCP port");
  }
  return {};
}

}  // namespace

Result<> reconcile(const Path& binder, std::uint16_t port, const HostPaths& host) {
  KIV_TRY(mutation_permitted());
  KIV_TRY(check_supplied(binder, port));
  return firewall::reconcile(host, binder, port);
}

Result<bool> verify(const Path& binder, std::uint16_t port, const HostPaths& host) {
  KIV_TRY(check_supplied(binder, port));
  return firewall::verify(host, binder, port);
}

Result<> cleanup(const HostPaths& host) {
  KIV_TRY(mutation_permitted());
  return firewall::cleanup(host);
}

Result<bool> is_clean(const HostPaths& host) { return firewall::is_clean(host); }

std::string cleanup_command() { return manual_cleanup_text(); }

}  // namespace kiv::firewall::bootstrap
