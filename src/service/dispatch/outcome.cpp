/*
 * Turns an error into an outcome and an outcome into log text; the broker's refusal, not the
 * error's wording, decides what counts as busy.
 */
#include "service/dispatch/outcome.h"

#include "base/text/quote.h"
#include "link/ipc/refusal.h"

namespace kiv::dispatch {

DispatchOutcome DispatchOutcome::failed(const Error& error) {
  const ipc::Refusal refusal = ipc::refusal_of(error);
  return {
      .kind = Kind::failed,
      .detail = error.text,
      .busy = refusal == ipc::Refusal::subscriber_busy || refusal == ipc::Refusal::lease_canceled};
}

std::string DispatchOutcome::text() const {
  if (kind == Kind::unknown) return "Unknown";
  // A stream that was gone reads as Served too.
  return fmt::format("{}({})", is_served() ? "Served" : "Failed", text::quote(detail));
}

}  // namespace kiv::dispatch
