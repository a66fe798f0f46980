#include "service/courier/send.h"

#include "base/os/wait_bound.h"
#include "base/text/trim.h"
#include "core/home/tuning.h"
#include "core/mail/io_bus.h"
#include "core/trust/gate.h"
#include "core/trust/host_label.h"
#include "core/trust/surface.h"
#include "service/courier/daemon_send.h"
#include "service/courier/letter.h"
#include "service/courier/seal.h"
#include "service/remote/resolve.h"

namespace kiv::courier {
namespace {

std::string sender_label(const SendRequest& request, const home::Caller& caller) {
  std::string named = request.from.value_or(caller.id.value_or(""));
  if (!named.empty()) return named;
  const auto node = trust::node_fill_label(std::nullopt);
  return node ? "cli@" + *node : "cli";
}

// A clock stopped at one reading.
class StoppedClock final : public os::Clock {
 public:
  explicit StoppedClock(const os::Clock& clock) : at_ms_(clock.now_ms()) {}
  std::uint64_t now_ms() const override { return at_ms_; }
  os::Instant instant() const override { return os::now(); }

 private:
  std::uint64_t at_ms_;
};

// The gate of the node that hosts the target may turn the message away, and what was not taken
// was not sent: it is logged once that node has taken it, or may have, with the moment that it
// went.
Verdict route_then_log(const Home& home, const SendRequest& request, const Letter& letter,
                       const SendContext& context) {
  const StoppedClock sent_at(os::system_clock());
  Verdict verdict = route(home, request, letter, context);
  if (mail::may_be_taken(verdict.fate)) log_sent(home, letter, sent_at);
  return verdict;
}

bool is_admitted(const Home& home, const Letter& letter) {
  return trust::admit_local_delivery(home, letter.target, trust::surface::msg, letter.caller.proven,
                                     os::system_clock()) != trust::GateVerdict::refused;
}

}  // namespace

PerchName perch_name_of(const Home& home, const protocol::Address& address) {
  if (!address.is_qualified() || remote::names_this_node(home, address)) return address.id;
  return PerchName::parse(address.to_string()).value();
}

Verdict send_message(const Home& home, const SendRequest& request, const SendContext& context) {
  Letter letter{.target = perch_name_of(home, request.target),
                .caller = request.caller ? *request.caller : home::detect_caller(home)};
  letter.from = sender_label(request, letter.caller);
  if (!is_admitted(home, letter)) {
    return {.fate = mail::Fate::refused, .target = letter.target.str()};
  }

  if (request.seal) {
    auto sealed = run_seal_ceremony_for_dispatch(home, request.target.to_string(), letter.caller.id,
                                                 request.seal_subnet, text::trim(request.body));
    if (!sealed) return {.fate = mail::Fate::stopped, .detail = std::move(sealed).error()};
    letter.seal_token = *std::move(sealed);
  }
  std::optional<std::string> attachments;
  if (request.attach) {
    auto served = request.attach();
    if (!served) {
      return {.fate = mail::Fate::attachment_refused, .detail = std::move(served).error()};
    }
    attachments = *std::move(served);
  }
  // The short id is minted with a patience of its own: the index is no road of the message, and a
  // send that has waited for its lock, as a busy machine can make it wait for seconds, still has
  // all its patience for the road that takes the message. One that cannot be had in that time
  // leaves the message without an id.
  compose_event(home, request, letter, attachments);
  // From here, whatever road it takes and whatever it waits for there, a send waits no longer than
  // for one lock: a process that does not move, such as a stopped listener that holds the spool,
  // holds no sender for longer. The log of what it sent waits apart (log_sent).
  const os::WaitBound bound(home::lock_patience());
  // Before the message is logged as sent: a sender that is not told sends it itself, and logs it.
  if (context.composed && !context.composed(letter)) {
    return {.fate = mail::Fate::failed,
            .target = letter.target.str(),
            .detail = "the sender has gone (nothing was sent)"};
  }
  if (goes_to_another_node(home, request, letter, context)) {
    return route_then_log(home, request, letter, context);
  }
  // On this thread, before the hand-over. A thread of its own could overlap the log's writes with
  // the hand-over's wait for the disk, but waking it costs a send more processor than the writes
  // do, and the sender waits for both either way.
  log_sent(home, letter);
  return route(home, request, letter, context);
}

const std::string& author_of(const Letter& letter) {
  return letter.caller.proven ? letter.caller.proven->str() : letter.from;
}

void log_sent(const Home& home, const Letter& letter, const os::Clock& clock) {
  if (letter.event.empty()) return;
  // The log is no road of the message, as the index is not: its wait has a patience of its own,
  // and takes none from the road's, before it or after it. A send that waited for the log and then
  // found the spool held for a moment would fail for the log's wait, with the message logged as
  // sent.
  const os::WaitBound::Lifted own_patience;
  if (!letter.parsed) {
    mail::publish_msg_io(home, author_of(letter), "MSG_OUT", letter.target, letter.event, clock);
    return;
  }
  mail::publish_msg_io(home, author_of(letter), "MSG_OUT", letter.target, letter.event,
                       *letter.parsed, clock);
}

Verdict send(const Home& home, const SendRequest& request) {
  if (auto verdict = send_by_daemon(home, request)) return *std::move(verdict);
  return send_message(home, request);
}

}  // namespace kiv::courier
