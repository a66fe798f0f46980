// Says that the brain has begun a commune turn for an endpoint, so that others can tell when one
// was expected and never came in. Nothing here fails: a record that cannot be read is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/fwd.h"
#include "base/os/path.h"
#include "core/home/perch.h"

namespace kiv::home {

struct CommuneIntent {
  std::string trigger;
  std::uint64_t started_ms = 0;
  std::uint64_t budget_secs = 0;

  bool operator==(const CommuneIntent&) const = default;
};
const json::Shape<CommuneIntent>& shape_of(json::For<CommuneIntent>);

void record_intent(const Perch& perch, const CommuneIntent& intent);
std::optional<CommuneIntent> read_intent(const Perch& perch);
void consume_intent(const Perch& perch);

}  // namespace kiv::home
