// Why a join or a meet failed, as the client that asked for it hears.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/result.h"
#include "link/ipc/pairing_messages.h"
#include "link/pairing/rate_limiter.h"

namespace kiv::nethost {

struct JoinFail {
  static JoinFail no_seed_holder(std::string_view why);
  static JoinFail wrong_code();
  static JoinFail refused(const pairing::PairingDenial& denial);
  static JoinFail unknown_subnet(std::string_view subnet);
  static JoinFail clock_step();
  static JoinFail other(std::string text);

  bool is_wrong_code() const { return failure_class == ipc::join_failure::wrong_code; }

  std::string_view failure_class;  // An ipc::join_failure.
  std::string text;
  std::optional<std::uint64_t> retry_after_secs;
};

template <class T = void>
using JoinResult = Result<T, JoinFail>;

ipc::PairJoinReply pair_fail_frame(const JoinFail& failure);

}  // namespace kiv::nethost
