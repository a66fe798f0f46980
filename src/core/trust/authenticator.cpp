/*
 * Refuses both calls with the same `unsupported` error, built in one place; no key is ever made,
 * and the payload stays unnamed because nothing reads it.
 */
#include "core/trust/authenticator.h"

namespace kiv::trust {
namespace {

std::unexpected<Error> unavailable() {
  return fail(ErrorKind::unsupported,
              "SEAL_AUTHENTICATOR_UNAVAILABLE: no platform-authenticator backend for Linux in this "
              "milestone — libfido2 is the named Linux backend and lands with a later milestone; "
              "run the enrollment on a Windows Hello node today.");
}

}  // namespace

Result<AuthenticatorKey> ensure_keypair() { return unavailable(); }

Result<std::string> sign_payload(std::string_view) { return unavailable(); }

}  // namespace kiv::trust
