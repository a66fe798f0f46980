#include "service/broker/endpoint_input.h"

#include <span>
#include <tuple>

#include "base/os/output.h"
#include "base/os/this_process.h"
#include "base/text/encoding.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/home/markers.h"
#include "core/protocol/event.h"
#include "link/ipc/raw_frames.h"
#include "link/ipc/session_messages.h"
#include "service/broker/broker.h"
#include "service/broker/inject_target.h"
#include "service/broker/own_kinds.h"

namespace kiv::broker {
namespace {

// The sender spools a message that is not typed.
mail::Fate decline(const std::string& endpoint, bool is_idle) {
  if (is_idle) {
    os::report(
        "ENDPOINT_INJECT:{}: no working translation binary (absent/faulted/worker-gone) -> SPOOLED "
        "(idle window), not injected",
        endpoint);
  } else {
    os::report("ENDPOINT_INJECT:{}: endpoint ACTIVE -> spool (deferred hint), not injected",
               endpoint);
  }
  return is_idle ? mail::Fate::no_translation : mail::Fate::busy;
}

// The sender spools a message that is not typed now, behind those that wait to be: behind the line
// that a person has begun, too, where the one that has the turn waits for it.
mail::Fate wait_behind(const HostedSession& session, const EndpointInput& input) {
  os::report("ENDPOINT_INJECT:{}: another message is typed first -> spool, typed after it",
             input.endpoint);
  if (session.inject->floor.has_line_begun()) session.inject->person_waits.tell(input.envelope);
  return mail::Fate::busy;
}

// A drain of the spool that hands its messages over holds it for a moment at most.
constexpr std::chrono::seconds order_patience{10};

home::TakerAudit audit_for(const EndpointInput& request) {
  return {request.native ? home::TakerLeg::native_inject : home::TakerLeg::idle_inject};
}

// What hold makes of a message: its letter, or none where it cannot be kept; or that it is not
// typed now, as another waits ahead of it, with its envelope given back and no row.
struct Held {
  std::optional<SessionLetter> letter;
  bool one_waits = false;
};

// The message is kept in the perch's spool, claimed by the broker, until it has been typed: should
// the daemon end first, it waits there again. A message from a drain of the spool is already there,
// claimed by the drain, which hands its claim over. A new one that takes the turn is kept through
// `spool`, in the transaction that looks for those that wait ahead of it, and only where none does,
// `held_as` says.
Held hold(const home::Perch& perch, std::optional<home::SpoolInHand>& spool,
          const EndpointInput& request, std::string envelope, home::HeldAs held_as) {
  if (request.spool_id) {
    // A drain of the daemon's own claimed it as the broker would have: no commit hands it over.
    if (request.held_by != os::own_pid()) {
      const auto taken =
          home::take_over_claim(perch, *request.spool_id, request.held_by.value_or(0));
      if (!taken || !*taken) return {};
    }
    return {SessionLetter{request.spool_id, std::move(envelope)}};
  }
  const std::string_view event = text::strip_suffix(envelope, "\n").value_or(envelope);
  std::string from;
  if (request.from) {
    from = *request.from;
  } else if (const auto parsed = protocol::parse_event(event)) {
    from = parsed->from().value_or("");
  }
  const auto row = spool ? spool->hold_unless_one_waits(from, event, audit_for(request), held_as)
                         : Result<std::optional<home::SpoolId>>(
                               home::hold_new_message(perch, from, event, audit_for(request)));
  if (!row) {
    os::report("ENDPOINT_INJECT:{}: cannot keep the message in the spool ({}) — not injected",
               request.endpoint, row.error());
    return {};
  }
  // The message goes back with the word, for the person whose line it then waits behind.
  if (!*row) return {.letter = SessionLetter{std::nullopt, std::move(envelope)}, .one_waits = true};
  return {SessionLetter{**row, std::move(envelope)}};
}

// For a message that was held and then not taken: the sender keeps what it sent, and a drain its
// claim.
void unhold(const home::Perch& perch, const EndpointInput& request, const SessionLetter& letter) {
  if (!letter.row) return;
  if (request.spool_id) {
    std::ignore = home::release_held(perch, std::span(&*letter.row, 1));
  } else {
    std::ignore = home::withdraw_held(perch, *letter.row);
  }
}

}  // namespace

mail::Fate take_endpoint_input(Broker& broker, EndpointInput input) {
  const SessionRef session = broker.sessions().session_for_endpoint(input.endpoint);
  if (!session) return mail::Fate::not_hosted;
  const bool is_idle = session->perch && home::is_idle_at(*session->perch);
  if (!(is_idle || input.native) || !session->translator->takes_messages()) {
    return decline(input.endpoint, is_idle);
  }
  // A native message is typed now, behind whatever is being typed. Any other waits its turn,
  // behind those that wait in the spool: a drain hands them over in order, under the lock that
  // this takes for a new one.
  // The turn is taken before the look at the spool: a message that is put back gives its turn
  // back only once it is there.
  const bool takes_turn = is_idle && !input.native;
  std::optional<os::FileLock> order;
  // The look and the row that keeps a new message take one connection to the spool, given back
  // before the message is handed on. A drain's message is kept already: its claim is taken over on
  // the connection that the look gives back.
  std::optional<home::SpoolInHand> spool;
  if (takes_turn) {
    if (session->perch && !input.spool_id) {
      auto locked = home::lock_typing_order(*session->perch, order_patience);
      if (!locked) return wait_behind(*session, input);
      order = *std::move(locked);
    }
    if (!session->inject->take_turn()) return wait_behind(*session, input);
    if (session->perch) {
      // A new message is looked for behind others as its row is made (see hold).
      auto lent = home::SpoolInHand::lend(*session->perch);
      if (!lent || (input.spool_id && lent->waits_before(input.spool_id).value_or(true))) {
        session->inject->give_back_turn();
        return wait_behind(*session, input);
      }
      if (!input.spool_id) spool = *std::move(lent);
    }
  }
  const std::size_t size = input.envelope.size();
  std::optional<SessionLetter> letter = SessionLetter{std::nullopt, std::move(input.envelope)};
  // One that takes the turn of a session that nobody types into goes to be typed at once: its row
  // is made marked as its typing would mark it before the keys that may complete it, which then
  // commit nothing first. A person's line that it would wait behind may last for as long as they
  // stay, and a kill meanwhile would leave it in doubt though nothing of it was typed.
  const home::HeldAs held_as = spool && !session->inject->floor.has_line_begun()
                                   ? home::HeldAs::marked
                                   : home::HeldAs::claimed;
  if (session->perch) {
    Held held = hold(*session->perch, spool, input, std::move(letter->envelope), held_as);
    spool.reset();
    if (held.one_waits) {
      session->inject->give_back_turn();
      input.envelope = std::move(held.letter->envelope);
      return wait_behind(*session, input);
    }
    letter = std::move(held.letter);
  }
  if (!letter) {
    if (takes_turn) session->inject->give_back_turn();
    return mail::Fate::not_hosted;
  }
  letter->idle_only = !input.native;
  letter->has_turn = takes_turn;
  const SessionLetter kept = {letter->row, {}};
  const bool marked_ahead = kept.row && held_as == home::HeldAs::marked;
  if (marked_ahead) session->inject->note_marked_ahead(*kept.row);
  if (!session->translator->offer(*std::move(letter))) {
    if (takes_turn) session->inject->give_back_turn();
    if (marked_ahead) session->inject->take_marked_ahead(*kept.row);
    if (session->perch) unhold(*session->perch, input, kept);
    return decline(input.endpoint, is_idle);
  }
  // One that waits for room in the terminal is offered again at each turn: the log told of it.
  if (!kept.row || !session->inject->waits_for_room(*kept.row)) {
    os::report("ENDPOINT_INJECT:{} ({} bytes → translation binary{})", input.endpoint, size,
               is_idle ? "" : ", native mid-active");
  }
  // One that waits for the line that a person has begun may wait for as long as they stay, a
  // native one too: it is kept in the spool meanwhile, and the sender hears that it waits, not
  // that it was typed.
  if (session->inject->floor.has_line_begun()) return mail::Fate::spooled;
  return mail::Fate::typed;
}

bool turn_is_taken(Broker& broker, std::string_view endpoint) {
  const SessionRef session = broker.sessions().session_for_endpoint(endpoint);
  return session && session->inject->turn_taken();
}

hosting::Typist typist_of(Broker& broker) {
  return [&broker](const PerchName& id, std::optional<std::string_view> from,
                   std::string_view envelope, hosting::InjectWhen when,
                   std::optional<home::SpoolId> held) -> Result<mail::Fate> {
    const os::ErrorCapturePause to_the_log;
    return take_endpoint_input(
        broker, {.endpoint = id.str(),
                 .envelope = std::string(envelope),
                 .native = when == hosting::InjectWhen::native,
                 .spool_id = held,
                 .held_by = held ? std::optional<std::uint32_t>(os::own_pid()) : std::nullopt,
                 .from = from ? std::optional<std::string>(*from) : std::nullopt});
  };
}

Result<> dispatch_endpoint_input(Client& client, ipc::Envelope& envelope) {
  auto taken = ipc::endpoint_input_in(std::move(envelope));
  if (!taken) return fail(with_context("bad endpoint-input payload", taken.error()));
  const ipc::EndpointInputReq& request = *taken;
  const mail::Fate fate =
      take_endpoint_input(client.broker(), {.endpoint = request.endpoint,
                                            .envelope = text::utf8_lossy(request.data),
                                            .native = request.native,
                                            .spool_id = request.spool_id,
                                            .held_by = request.held_by,
                                            .from = request.from});
  client.reply(ipc::endpoint_input_done(request.endpoint, fate));
  return {};
}

}  // namespace kiv::broker
