#pragma once

#include <string>
#include <string_view>

#include "base/text/quote.h"
#include "core/home/roster_wait.h"

namespace kiv::remote {

template <class T>
std::string traced_outcome(const Result<T>& result) {
  return result ? "Ok" : fmt::format("Err({})", text::quote(result.error().text));
}

// Runs `work`, which gives a Result, as one stage of the roster trace.
template <class Work>
auto traced_stage(std::string_view stage, std::string_view budget, Work work) {
  home::RosterWait wait(stage, budget);
  auto result = work();
  wait.finish("outcome={}", traced_outcome(result));
  return result;
}

}  // namespace kiv::remote
