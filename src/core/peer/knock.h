// A knock asks an endpoint on another node for access. Once it has been decided, that node sends
// the answer back on a stream of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"

namespace kiv::peer {

struct KnockRecord {
  std::string kind = "knock";
  std::string id;
  std::string knocker;  // An endpoint's id; with `as_user`, the knocking node's key.
  std::optional<std::string> knocker_node_claimed;
  std::string target;
  std::vector<std::string> surfaces;  // Empty asks for all.
  bool mutual = false;                // An approval opens the way back too.
  bool as_user = false;
};

namespace knock_outcome {
inline constexpr char queued[] = "queued";
inline constexpr char rate_limited[] = "rate_limited";
inline constexpr char degraded[] = "degraded";  // It could not be recorded.
}  // namespace knock_outcome

struct KnockReply {
  std::string outcome;
};

namespace answer_outcome {
inline constexpr char approved[] = "approved";
inline constexpr char denied[] = "denied";
}  // namespace answer_outcome

struct AnswerRecord {
  std::string kind = "knock-answer";
  std::string id;  // The knock's.
  std::string answerer;
  std::optional<std::string> answerer_node_claimed;
  std::string outcome;
};

namespace answer_reply_outcome {
inline constexpr char applied[] = "applied";  // A mutual knock was waiting for it.
inline constexpr char ignored[] = "ignored";
}  // namespace answer_reply_outcome

struct AnswerReply {
  std::string outcome;
};

const json::Shape<KnockRecord>& shape_of(json::For<KnockRecord>);
const json::Shape<KnockReply>& shape_of(json::For<KnockReply>);
const json::Shape<AnswerRecord>& shape_of(json::For<AnswerRecord>);
const json::Shape<AnswerReply>& shape_of(json::For<AnswerReply>);

}  // namespace kiv::peer
