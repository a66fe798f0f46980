// The machine's own security key, whose signature can approve a seal in place of a code. Linux has
// no backend for one, so both calls always refuse, with one line that is fit to show.
#pragma once

#include <string>
#include <string_view>

#include "base/text/result.h"

namespace kiv::trust {

struct AuthenticatorKey {
  std::string pubkey_hex;
  std::string backend_kind;
};

// Makes the key pair if there is none.
Result<AuthenticatorKey> ensure_keypair();

// The signature's bytes.
Result<std::string> sign_payload(std::string_view payload);

}  // namespace kiv::trust
