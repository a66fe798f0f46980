// A subnet's keys as the operator sees them. All of it is secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/trust/subnet_seed.h"

namespace kiv::cli::subnet {

// The member key as it stands now, by the clock that pairing goes by.
struct JoinCode {
  static JoinCode current(std::string_view subnet, const trust::SubnetSeed& member_seed);

  std::string subnet;
  std::string code;
  std::string uri;      // For an authenticator.
  std::string expires;  // Hour and minute, in local time.
};

// Each gives whole lines, with a QR code among them.
std::string code_block(const JoinCode& code);
// The same with what the founder of a subnet should know.
std::string member_key_block(const JoinCode& code);
std::string admin_key_block(std::string_view subnet, const trust::SubnetSeed& admin_seed,
                            std::string_view ceremony);

}  // namespace kiv::cli::subnet
