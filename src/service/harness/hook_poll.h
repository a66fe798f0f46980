// Delivery through a hook: the agent asks for what waits in its spool. Each message goes to one
// poll. A spool that cannot be read gives nothing but a warning line.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "core/adapter/delivery_tables.h"
#include "core/home/home.h"

namespace kiv::harness {

// Shows one event text. When it fails, that message and the later ones go back into the spool, and
// the poll fails with its error.
using ShowEvent = std::function<Result<>(std::string_view event)>;

struct PollOptions {
  bool include_deferred = false;          // Has no effect while the endpoint rests.
  std::optional<adapter::Inject> inject;  // May leave this moment to other ways of delivery.
};

// Leaves out notices that are no longer live, and publishes each message as an I/O event.
Result<> poll_endpoint(const Home& home, const PerchName& id, const PollOptions& options,
                       const ShowEvent& show);

// Does neither.
Result<> poll_worker(const Home& home, const PerchName& worker, const ShowEvent& show);

}  // namespace kiv::harness
