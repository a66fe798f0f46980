/*
 * Gives the pairing messages their JSON field tables, and carries a JoinTrust through the reply's
 * text field `detail`. joined() writes one of two words there and trust() reads it back, both from
 * the same constants. Each table is a function-local static, built at the first call and shared by
 * later ones.
 */
#include "link/ipc/pairing_messages.h"

#include "base/json/shape.h"

namespace kiv::ipc {
namespace {

// Both ends of the connection must agree on these words: were one changed, trust() would find no
// outcome in a reply from an older build.
constexpr std::string_view already_trusted_word = "AlreadyTrusted";
constexpr std::string_view pinned_word = "Pinned";

}  // namespace

PairJoinReply PairJoinReply::joined(JoinTrust trust) {
  const auto word = trust == JoinTrust::already_trusted ? already_trusted_word : pinned_word;
  return {.ok = true, .detail = std::string(word)};
}

std::optional<JoinTrust> PairJoinReply::trust() const {
  // A reply that has a failure class counts as no success here, even with `ok` true.
  if (!ok || failure_class) return std::nullopt;
  if (detail == already_trusted_word) return JoinTrust::already_trusted;
  if (detail == pinned_word) return JoinTrust::pinned;
  // The match is exact, so "pinned" ends here too, though the join succeeded.
  return std::nullopt;
}

const json::Shape<PairMeetReq>& shape_of(json::For<PairMeetReq>) {
  static const json::Shape<PairMeetReq> shape{
      json::required("subnet", &PairMeetReq::subnet),
      json::defaulted("verbose", &PairMeetReq::verbose),
  };
  return shape;
}

const json::Shape<MetMember>& shape_of(json::For<MetMember>) {
  static const json::Shape<MetMember> shape{
      json::required("session_id", &MetMember::session_id),
      json::required("member_hex", &MetMember::member_hex),
      json::defaulted("addrs", &MetMember::addrs),
      json::omittable("by_code", &MetMember::by_code),
  };
  return shape;
}

const json::Shape<PairCodeSubmit>& shape_of(json::For<PairCodeSubmit>) {
  static const json::Shape<PairCodeSubmit> shape{
      json::required("session_id", &PairCodeSubmit::session_id),
      json::required("code", &PairCodeSubmit::code),
  };
  return shape;
}

const json::Shape<PairJoinReq>& shape_of(json::For<PairJoinReq>) {
  static const json::Shape<PairJoinReq> shape{
      json::required("subnet", &PairJoinReq::subnet),
      json::required("code", &PairJoinReq::code),
      json::optional("responder_addr", &PairJoinReq::responder_addr),
  };
  return shape;
}

// `failure_class` travels as "class", a C++ keyword that no member can be named.
const json::Shape<PairJoinReply>& shape_of(json::For<PairJoinReply>) {
  static const json::Shape<PairJoinReply> shape{
      json::required("ok", &PairJoinReply::ok),
      json::optional("class", &PairJoinReply::failure_class),
      json::optional("retry_after_secs", &PairJoinReply::retry_after_secs),
      json::defaulted("detail", &PairJoinReply::detail),
  };
  return shape;
}

}  // namespace kiv::ipc
