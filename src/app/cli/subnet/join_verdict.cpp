/*
 * Picks the text for a refused join by comparing the reply's failure_class with known names. An
 * unanswered search and rate limiting have forms of their own; the other classes share the
 * JOIN_FAIL form, for which explanation_of supplies the reason.
 */
#include "app/cli/subnet/join_verdict.h"

#include <fmt/format.h>

namespace kiv::cli::subnet {
namespace {

using namespace ipc::join_failure;

std::string_view explanation_of(const ipc::PairJoinReply& reply) {
  if (reply.failure_class == unknown_subnet) {
    return "the answering machine holds no subnet by that name";
  }
  if (reply.failure_class == wrong_code) {
    return "wrong code — read the CURRENT code off the member machine (`kiv subnet show-code`) and "
           "retry";
  }
  if (reply.failure_class == clock_skew) {
    return "the member rejected this machine's clock — sync time (within ±30s) and retry";
  }
  // A class not named above still says something: the detail that came with the reply.
  return reply.detail;
}

}  // namespace

std::string render_join_failure(std::string_view subnet, const ipc::PairJoinReply& reply) {
  if (reply.failure_class == no_seed_holder) {
    return fmt::format(
        "NO_SEED_HOLDER:{}: no member answered the rendezvous.\n"
        "- Is a member machine online (its kiv daemon running)?\n"
        "- Same subnet name on both sides? (names are exact)\n"
        "- Are both clocks within ±30s? (the rendezvous derives from the time)\n"
        "detail: {}",
        subnet, reply.detail);
  }
  if (reply.failure_class != rate_limited) {
    return fmt::format("JOIN_FAIL:{}: {}", subnet, explanation_of(reply));
  }
  // One class covers two cases: with a wait of 120 the text says to retry in 120s, and without a
  // wait it says that the member is busy.
  if (reply.retry_after_secs) {
    return fmt::format("JOIN_RATE_LIMITED:{}: too many failed attempts — retry in {}s", subnet,
                       *reply.retry_after_secs);
  }
  return fmt::format(
      "JOIN_BUSY:{}: the member is mid-ceremony with another machine — retry in a moment", subnet);
}

}  // namespace kiv::cli::subnet
