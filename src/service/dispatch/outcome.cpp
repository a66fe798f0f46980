#include "service/dispatch/outcome.h"

#include "base/text/quote.h"
#include "link/ipc/error_texts.h"

namespace kiv::dispatch {

bool DispatchOutcome::is_busy() const {
  using namespace ipc::phrase;
  return kind == Kind::failed &&
         (detail.contains(subscriber_busy) || detail.contains(replay_halted) ||
          detail.contains(lease_canceled));
}

std::string DispatchOutcome::text() const {
  if (kind == Kind::unknown) return "Unknown";
  return fmt::format("{}({})", is_served() ? "Served" : "Failed", text::quote(detail));
}

}  // namespace kiv::dispatch
