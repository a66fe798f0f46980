// The two ways in which a server reads its stream. Both end this side of it, answered or not.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "service/dispatch/family_table.h"

namespace kiv::remote {

// Acts on every record up to the peer's end, and sends the first reply that `act` gives.
// `act` takes a record and returns an optional reply. Gives the number of records.
template <class Record, class Act>
Result<std::size_t> serve_feed(dispatch::InboundStream& stream, Act act) {
  auto records = stream.records<Record>();
  std::size_t count = 0;
  bool replied = false;
  while (const auto record = KIV_TRY(records.next())) {
    ++count;
    const auto reply = act(*record);
    // What has been done stays done, whether or not the peer hears of it.
    if (reply && !std::exchange(replied, true))
      std::ignore = stream.finish(peer::encode_line(*reply));
  }
  if (!replied) std::ignore = stream.finish();
  return count;
}

template <class Family>
struct Served {
  std::string outcome;  // For the log.
  std::optional<typename Family::Reply> reply;
};

// Answers the first request of a family of tagged records. `act` takes it and returns a Served.
template <class Family, class Act>
Result<std::string> serve_request(dispatch::InboundStream& stream, Act act) {
  auto records = stream.records<Family>();
  while (const auto record = KIV_TRY(records.next())) {
    const auto* request = std::get_if<typename Family::Request>(&*record);
    if (!request) continue;
    const Served<Family> served = act(*request);
    KIV_TRY(stream.finish(served.reply ? peer::encode_line<Family>(*served.reply) : ""));
    return served.outcome;
  }
  KIV_TRY(stream.finish());
  return R"(BadRequest("stream ended before a request"))";
}

}  // namespace kiv::remote
