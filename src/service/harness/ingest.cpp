/*
 * Turns the markers in an agent's text into actions: tags become messages sent through the
 * courier, and seal spans become separate `kiv seal mint` processes. Both entry points parse the
 * payload, act on one item after another and finish with one append to the endpoint's dispatch
 * results. An item that is refused or fails does not stop the rest.
 */
#include "service/harness/ingest.h"

#include <span>
#include <tuple>
#include <vector>

#include "base/os/output.h"
#include "base/os/spawn.h"
#include "core/home/perch.h"
#include "core/mail/dispatch_results.h"
#include "core/protocol/shortform.h"

namespace kiv::harness {
namespace {

using courier::Verdict;
namespace status = mail::dispatch_status;

// The append comes after the actions, so a failure here loses the record but not the sends.
void record(const Home& home, const PerchName& id, std::span<const mail::DispatchResult> results) {
  const auto appended = mail::dispatchresults::append_at(home::Perch(home, id), results);
  if (!appended) os::report("DISPATCH_RESULTS_WARN:{}: {}", id, appended.error());
}

// A target that does not parse becomes a stopped verdict without reaching the courier, so it is
// told and recorded in the same way as other outcomes.
Verdict send_tag(const Home& home, const PerchName& from, std::string_view target,
                 const std::string& text) {
  const auto address = protocol::Address::parse(target);
  if (!address) {
    return {.fate = mail::Fate::stopped,
            .detail = fmt::format("INVALID_ID:{}: {}", target, address.error())};
  }
  // A hook may prove itself by a token alone, and would then pass for the user.
  const home::Caller author{
      .id = from.str(), .proven = from, .origin = home::classify_local_origin(home, from.str())};
  return courier::send(home, {.target = *address, .caller = author, .body = text});
}

mail::DispatchStatus status_of(const Verdict& verdict) {
  if (verdict.kind() == Verdict::Kind::accepted) return status::Delivered{};
  if (verdict.kind() == Verdict::Kind::no_perch) return status::NoPerch{};
  // The verdict's detail is not recorded here; it reaches the caller through `tell`.
  return status::NotDelivered{.code = 1};
}

// Success means that the process started, not that it took the text: the content goes through
// standard input instead of the argument list, and a failed write is ignored.
Result<> start_mint(const PerchName& minter, std::string_view content) {
  const auto& kiv = os::executable_path();
  if (!kiv) return fail("cannot locate the kiv binary ({})", kiv.error());
  auto mint = os::spawn(
      {.name = *kiv, .args = {"seal", "mint", "--minter", minter.str(), "--from-shortform"}},
      {.in = os::Stdio::pipe});
  if (!mint) return fail("could not start the mint ({})", mint.error());
  std::ignore = os::write_all(mint->in, content);
  return {};
}

}  // namespace

void dispatch_ingest_shortform(const Home& home, const PerchName& id, std::string_view payload,
                               const std::function<void(const Verdict&)>& tell) {
  // One time is taken for the whole payload, so results from the same text carry the same stamp. A
  // tag with two targets gives two sends, two calls of `tell` and two results.
  const std::uint64_t at_ms = os::now_ms();
  std::vector<mail::DispatchResult> results;
  for (const protocol::ShortformTag& tag : protocol::parse_tags(payload)) {
    for (const std::string& target : tag.targets) {
      const Verdict verdict = send_tag(home, id, target, tag.text);
      tell(verdict);
      results.push_back({id.str(), target, status_of(verdict), at_ms});
    }
  }
  record(home, id, results);
}

void dispatch_ingest_seal_mints(const Home& home, const PerchName& id, std::string_view payload,
                                bool mid_turn) {
  std::vector<mail::DispatchResult> refused;
  for (const protocol::SealMintSpan& span : protocol::parse_seal_mints(payload)) {
    // A closed pair is minted even in the middle of a turn, and a bare span is minted once the
    // turn is over.
    if (mid_turn && span.bare) {
      os::report(
          "SEAL_BARE_MIDTURN: a bare `;;` seals through END OF OUTPUT, which a mid-turn span has "
          "not reached; close the pair, or place the marker in the turn's closing output");
      refused.push_back({.from = id.str(),
                         .status = status::SealRefused{"SEAL_BARE_MIDTURN"},
                         .at_ms = os::now_ms()});
    } else if (const auto started = start_mint(id, span.text); !started) {
      // A mint that could not start is reported on standard error but not added to `refused`.
      os::report("SEAL_SHORTFORM_WARN:{}: {}", id, started.error());
    }
  }
  record(home, id, refused);
}

}  // namespace kiv::harness
