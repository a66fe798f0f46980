#include "service/nethost/pairhost/join_fail.h"

#include <utility>

namespace kiv::nethost {

namespace classes = ipc::join_failure;

JoinFail JoinFail::no_seed_holder(std::string_view why) {
  return {classes::no_seed_holder, fmt::format("no seed-holder found: {}", why)};
}

JoinFail JoinFail::wrong_code() {
  return {classes::wrong_code, "pairing confirmation failed (wrong code?)"};
}

JoinFail JoinFail::refused(const pairing::PairingDenial& denial) {
  if (denial.kind == pairing::PairingDenial::Kind::busy) {
    return {classes::rate_limited, "responder busy with another ceremony"};
  }
  const std::uint64_t wait = denial.retry_after_secs;
  return {classes::rate_limited, fmt::format("rate-limited — retry in {}s", wait), wait};
}

JoinFail JoinFail::unknown_subnet(std::string_view subnet) {
  return {classes::unknown_subnet, fmt::format("responder holds no subnet '{}'", subnet)};
}

JoinFail JoinFail::clock_step() {
  return {classes::clock_skew, "TOTP step rejected — check this machine's clock"};
}

JoinFail JoinFail::other(std::string text) { return {classes::other, std::move(text)}; }

ipc::PairJoinReply pair_fail_frame(const JoinFail& failure) {
  return {.failure_class = std::string(failure.failure_class),
          .retry_after_secs = failure.retry_after_secs,
          .detail = failure.text};
}

}  // namespace kiv::nethost
