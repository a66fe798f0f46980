/*
 * Takes waiting messages out of a perch's spool and hands their rendered text to the caller's
 * `show`. Both polls claim first and then let `mail::show_claimed` go through the rows. The
 * endpoint poll adds a gate before the claim, a filter after it and an I/O event for what was
 * shown.
 */
#include "service/harness/hook_poll.h"

#include <utility>
#include <vector>

#include "base/os/output.h"
#include "core/home/liveness.h"
#include "core/home/markers.h"
#include "core/home/perch.h"
#include "core/mail/io_bus.h"
#include "core/mail/notif_gate.h"
#include "core/mail/relay.h"
#include "core/mail/render.h"

namespace kiv::harness {
namespace {

// A claim that fails becomes a warning and an empty list, so the callers carry on as if nothing
// waited.
std::vector<home::SpooledMsg> claim(const PerchName& id, const home::Perch& perch,
                                    bool with_deferred) {
  using enum home::ClaimWindows;
  auto rows = home::claim_held(perch, with_deferred ? all_but_idle_only : anytime_only,
                               {home::TakerLeg::hook_poll});
  if (rows) return *std::move(rows);
  os::report("POLL_WARN:{}: cannot claim from the spool: {}", id, rows.error());
  return {};
}

}  // namespace

Result<> poll_endpoint(const Home& home, const PerchName& id, const PollOptions& options,
                       const ShowEvent& show) {
  const home::Perch perch(home, id);
  // This must come before the claim: a refused moment then leaves the spool untouched for the
  // other ways of delivery.
  if (options.inject && !options.inject->accepts_hook(home::is_idle_at(perch))) return {};
  const bool with_deferred = options.include_deferred && !home::deferred_held(perch);
  auto rows = mail::retain_deliverable_held(home, perch, claim(id, perch, with_deferred));
  return mail::show_claimed(
      perch, std::move(rows),
      {[&](const mail::Message& message) {
         return show(mail::render_event_whole_for(home, id, message.from, message.body));
       },
       [&](const mail::Message& message) {
         mail::publish_msg_io(home, id, "MSG_IN", message.from, message.body);
       }});
}

Result<> poll_worker(const Home& home, const PerchName& worker, const ShowEvent& show) {
  const home::Perch perch(home, worker);
  // Deferred messages stay in a worker's spool, as this poll has no option to ask for them.
  auto rows = claim(worker, perch, /*with_deferred=*/false);
  return mail::show_claimed(perch, std::move(rows), [&](const mail::Message& message) {
    return show(mail::render_event_whole_for(home, worker, message.from, message.body));
  });
}

}  // namespace kiv::harness
