// Joining a subnet: in one request, or by meeting a member first and giving the code afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "base/json/value.h"

namespace kiv::ipc {

// Answered by MetMember, or by a PairJoinReply that says why not.
struct PairMeetReq {
  static constexpr std::string_view frame_kind = "pair-meet";
  std::string subnet;
  bool verbose = false;
};

struct MetMember {
  static constexpr std::string_view frame_kind = "met-member";
  std::uint64_t session_id = 0;  // Names the meeting, not a terminal session.
  std::string member_hex;
  std::vector<std::string> addrs;  // Where the member said it listens: "10.1.0.2:4433", relay URLs.
  // None answered by the name, and members are to be looked for by the code, which only the
  // wide-area lookup finds them by. `member_hex` is then empty, and so is `addrs`.
  bool by_code = false;
};

struct PairCodeSubmit {
  static constexpr std::string_view frame_kind = "pair-code-submit";
  std::uint64_t session_id = 0;
  std::string code;
};

struct PairJoinReq {
  static constexpr std::string_view frame_kind = "pair-join";
  std::string subnet;
  std::string code;
  std::optional<json::Value> responder_addr;
};

namespace join_failure {
inline constexpr char no_seed_holder[] = "no-seed-holder";
inline constexpr char wrong_code[] = "wrong-code";
inline constexpr char rate_limited[] = "rate-limited";  // Also: busy with another joiner.
inline constexpr char unknown_subnet[] = "unknown-subnet";
inline constexpr char clock_skew[] = "clock-skew";
inline constexpr char other[] = "other";
}  // namespace join_failure

// How the two machines stood once a join succeeded: they had trusted each other already, through
// another subnet that both hold, or have just come to.
enum class JoinTrust { already_trusted, pinned };

// A join that is turned down ends in this too. An ErrorEvent means a broken request.
struct PairJoinReply {
  static constexpr std::string_view frame_kind = "pair-joined";
  bool ok = false;
  std::optional<std::string> failure_class;  // A join_failure.
  std::optional<std::uint64_t> retry_after_secs;
  std::string detail;  // On success the JoinTrust's word; otherwise why not.

  static PairJoinReply joined(JoinTrust trust);
  // None for a refusal, and for a success whose detail names no outcome (an older daemon's).
  std::optional<JoinTrust> trust() const;
};

const json::Shape<PairMeetReq>& shape_of(json::For<PairMeetReq>);
const json::Shape<MetMember>& shape_of(json::For<MetMember>);
const json::Shape<PairCodeSubmit>& shape_of(json::For<PairCodeSubmit>);
const json::Shape<PairJoinReq>& shape_of(json::For<PairJoinReq>);
const json::Shape<PairJoinReply>& shape_of(json::For<PairJoinReply>);

}  // namespace kiv::ipc
