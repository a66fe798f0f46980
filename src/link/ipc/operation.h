// The name that a client gives to a side effect, so that asking twice has it applied once.
#pragma once

#include <cstdint>

#include "base/json/fwd.h"
#include "base/text/result.h"
#include "link/ipc/refusal.h"

namespace kiv::ipc {

// Who made an operation id up: each counts on its own. An id without a minter is `legacy`.
enum class Minter { legacy, cli, pump, rc, shell, wake };

const json::Names<Minter>& shape_of(json::For<Minter>);

struct Operation {
  std::uint64_t op_id = 0;
  Minter minter = Minter::legacy;
};

// Gives call(next_op_id()). When the broker no longer holds what that id once made, it tries once
// more with a fresh one. `next_op_id` returns a number, or a Result of one.
template <class Source, class Call>
auto with_tracing_retry(Source next_op_id, Call call) -> decltype(call(std::uint64_t{})) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::uint64_t op_id = KIV_TRY(Result<std::uint64_t>(next_op_id()));
    auto outcome = call(op_id);
    if (outcome || refusal_of(outcome.error()) != Refusal::no_longer_held) return outcome;
  }
  return fail("the connection to the target was reset during the request; try again");
}

}  // namespace kiv::ipc
