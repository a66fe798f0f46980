#include "core/mail/relay.h"

#include <algorithm>
#include <span>
#include <tuple>
#include <vector>

#include "base/os/output.h"
#include "core/home/perch.h"
#include "core/home/settling_spool.h"
#include "core/home/spool.h"
#include "core/home/spool_schema.h"
#include "core/mail/notif_gate.h"

namespace kiv::mail {
namespace {

using namespace std::chrono_literals;

// Far beyond the time that a sender takes to spool a message once it stops waiting, even for a lock
// that another process holds. A copy that comes later is shown again.
constexpr auto shown_live_remembered = 10min;
// As many as senders who stop waiting at once, and more.
constexpr std::size_t most_shown_live = 256;

// On the file that the rows were claimed from, which `settling` holds: a spool made again since
// holds other messages of their numbers.
void release(home::SettlingSpool& settling, const home::Perch& perch,
             std::span<const home::SpooledMsg> rows) {
  std::vector<home::SpoolId> ids;
  for (const home::SpooledMsg& row : rows) ids.push_back(row.id);
  if (const auto released = settling.release_claims(ids); !released) {
    os::report("SPOOL_FAIL:{}: {} message(s) stay claimed but were not shown: {}",
               perch.dir().filename(), ids.size(), released.error());
  }
}

}  // namespace

Result<> show_claimed(const home::Perch& perch, std::vector<home::SpooledMsg> rows,
                      const Deliver& deliver) {
  if (rows.empty()) return {};
  // Opened before anything is shown: a listener killed between showing and settling shows the
  // message again.
  home::SettlingSpool settling(perch);
  std::ignore = settling.open();
  for (std::size_t next = 0; next < rows.size(); ++next) {
    const home::SpoolId id = rows[next].id;
    const Message message{std::move(rows[next].from_id), std::move(rows[next].body)};
    const auto shown = deliver.show(message);
    if (!shown) {
      release(settling, perch, std::span(rows).subspan(next));
      return fail(shown.error());
    }
    if (const auto settled = settling.settle(id); !settled) {
      os::report("SPOOL_FAIL:{}: message {} was shown and stays claimed: {}",
                 perch.dir().filename(), id, settled.error());
    }
    if (deliver.note) deliver.note(message);
  }
  return {};
}

std::vector<home::SpooledMsg> retain_deliverable_held(const Home& home, const home::Perch& perch,
                                                      std::vector<home::SpooledMsg> rows) {
  std::vector<home::SpoolId> passed_over;
  for (const home::SpooledMsg& row : rows) passed_over.push_back(row.id);
  auto kept = retain_deliverable(home, std::move(rows));
  std::erase_if(passed_over, [&](home::SpoolId id) {
    return std::ranges::any_of(kept, [&](const home::SpooledMsg& row) { return row.id == id; });
  });
  std::ignore = home::settle_held(perch, passed_over);
  return kept;
}

Result<Relay> Relay::bind(const Home& home, const PerchName& id, const RelayOptions& options) {
  home::Perch perch(home, id);
  auto spool = home::open_spool(perch);
  auto listener = KIV_TRY(PollListener::bind_blocking(home, id, options.poll_timeout));
  return Relay(home, std::move(perch), options.gates_notices,
               spool ? std::optional(*std::move(spool)) : std::nullopt, std::move(listener));
}

Relay::Relay(Home home, home::Perch perch, bool gates_notices,
             std::optional<sqlite::Database> spool, PollListener listener)
    : home_(std::move(home)),
      perch_(std::move(perch)),
      gates_notices_(gates_notices),
      spool_(std::move(spool)),
      listener_(std::move(listener)) {}

Result<std::size_t> Relay::drain_backlog(const Deliver& deliver) const {
  // Held, so that a listener killed on the way leaves what it has not shown waiting.
  auto claimed = home::claim_held(perch_, home::ClaimWindows::all_but_active_only,
                                  {home::TakerLeg::relay_backlog});
  if (!claimed) return 0;
  auto rows = *std::move(claimed);
  settle_shown_copies(rows, deliver);
  if (gates_notices_) rows = retain_deliverable_held(home_, perch_, std::move(rows));
  const std::size_t count = rows.size();
  KIV_TRY(show_claimed(perch_, std::move(rows), deliver));
  return count;
}

void Relay::settle_shown_copies(std::vector<home::SpooledMsg>& rows, const Deliver& deliver) const {
  std::erase_if(shown_live_, [](const ShownLive& shown) { return shown.forgotten.passed(); });
  if (shown_live_.empty()) return;
  std::vector<home::SpoolId> copies;
  std::vector<Message> settled;
  std::erase_if(rows, [&](const home::SpooledMsg& row) {
    const auto shown = std::ranges::find_if(shown_live_, [&](const ShownLive& live) {
      return live.message.body == row.body && live.message.from == row.from_id;
    });
    if (shown == shown_live_.end()) return false;
    copies.push_back(row.id);
    settled.push_back(std::move(shown->message));
    shown_live_.erase(shown);
    return true;
  });
  if (copies.empty()) return;
  if (const auto done = home::settle_held(perch_, copies); !done) {
    os::report("SPOOL_FAIL:{}: {} message(s) shown live stay claimed: {}", perch_.dir().filename(),
               copies.size(), done.error());
  }
  if (deliver.note) {
    for (const Message& message : settled) deliver.note(message);
  }
}

Result<> Relay::show_live(LiveMessage live, const Deliver& deliver) const {
  const auto shown = deliver.show(live.message);
  if (!shown) {
    keep_unshown(std::move(live));
    return fail(shown.error());
  }
  Message message = std::move(live.message);
  if (listener_.take(std::move(live))) {
    if (deliver.note) deliver.note(message);
    return {};
  }
  if (shown_live_.size() == most_shown_live) shown_live_.erase(shown_live_.begin());
  shown_live_.push_back({std::move(message), shown_live_remembered});
  return {};
}

// Kept, held, before it is taken, so that a kill in between leaves it waiting; but where its sender
// stopped waiting meanwhile, it keeps its own copy, and this one goes.
void Relay::keep_unshown(LiveMessage live) const {
  const std::string from = live.message.from;
  const auto kept =
      home::hold_new_message(perch_, from, live.message.body, {home::TakerLeg::relay_backlog});
  const bool taken = listener_.take(std::move(live));
  if (!kept) {
    if (taken) {
      os::report("SPOOL_FAIL:{}: lost a message from {}: {}", perch_.dir().filename(), from,
                 kept.error());
    }
    return;
  }
  const std::span ids(&*kept, 1);
  if (const auto done =
          taken ? home::release_held(perch_, ids) : home::withdraw_held(perch_, *kept);
      !done) {
    os::report("SPOOL_FAIL:{}: message {} stays claimed but was not shown: {}",
               perch_.dir().filename(), *kept, done.error());
  }
}

Result<> Relay::pump_once(const Deliver& deliver) const {
  if (auto live = listener_.check_message_blocking()) KIV_TRY(show_live(*std::move(live), deliver));
  KIV_TRY(drain_backlog(deliver));
  return {};
}

Result<> Relay::run_once(const Deliver& deliver) const {
  KIV_TRY(drain_backlog(deliver));
  return pump_once(deliver);
}

Result<> Relay::run(const os::StopFlag& stop, const Deliver& deliver) const {
  KIV_TRY(drain_backlog(deliver));
  while (!stop.stopped()) KIV_TRY(pump_once(deliver));
  return {};
}

}  // namespace kiv::mail
