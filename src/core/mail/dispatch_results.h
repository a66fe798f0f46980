// A perch's dispatch-results.jsonl: what became of each message or seal that was dispatched from
// the agent's own output. It only grows, and any number of processes may append at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json/fwd.h"
#include "base/os/path.h"
#include "base/text/result.h"
#include "core/home/perch.h"

namespace kiv::mail {
namespace dispatch_status {

struct Delivered {};
struct NoPerch {};
struct NotDelivered {
  std::int32_t code = 0;  // As the sending side reported it.
};
struct SealMinted {};
struct SealRefused {
  std::string reason;
};

using DispatchStatus = std::variant<Delivered, NoPerch, NotDelivered, SealMinted, SealRefused>;
const json::Keyed<DispatchStatus>& shape_of(json::For<DispatchStatus>);

}  // namespace dispatch_status

using dispatch_status::DispatchStatus;

struct DispatchResult {
  std::string from;
  std::optional<std::string> target;  // A seal has none.
  DispatchStatus status;
  std::uint64_t at_ms = 0;
};

const json::Shape<DispatchResult>& shape_of(json::For<DispatchResult>);

namespace dispatchresults {

// Creates the perch if need be, unless there are no results.
Result<> append_at(const home::Perch& perch, std::span<const DispatchResult> results);

// All that can be read, oldest first.
std::vector<DispatchResult> read_all_at(const home::Perch& perch);

}  // namespace dispatchresults
}  // namespace kiv::mail
