#include "service/courier/send.h"

#include "base/text/trim.h"
#include "core/mail/io_bus.h"
#include "core/trust/gate.h"
#include "core/trust/host_label.h"
#include "core/trust/surface.h"
#include "service/courier/daemon_send.h"
#include "service/courier/letter.h"
#include "service/courier/seal.h"

namespace kiv::courier {
namespace {

std::string sender_label(const SendRequest& request, const home::Caller& caller) {
  std::string named = request.from.value_or(caller.id.value_or(""));
  if (!named.empty()) return named;
  const auto node = trust::node_fill_label(std::nullopt);
  return node ? "cli@" + *node : "cli";
}

bool is_admitted(const Home& home, const Letter& letter) {
  return trust::admit_local_delivery(home, letter.target, trust::surface::msg, letter.caller.proven,
                                     os::system_clock()) != trust::GateVerdict::refused;
}

}  // namespace

PerchName perch_name_of(const protocol::Address& address) {
  if (!address.subnet && !address.node) return address.id;
  return PerchName::parse(address.to_string()).value();
}

Verdict send_message(const Home& home, const SendRequest& request) {
  Letter letter{.target = perch_name_of(request.target),
                .caller = request.caller ? *request.caller : home::detect_caller(home)};
  letter.from = sender_label(request, letter.caller);
  if (!is_admitted(home, letter)) {
    return {.word = Verdict::Word::refused, .target = letter.target.str()};
  }

  if (request.seal) {
    auto sealed = run_seal_ceremony_for_dispatch(home, request.target.to_string(), letter.caller.id,
                                                 request.seal_subnet, text::trim(request.body));
    if (!sealed) return {.word = Verdict::Word::stopped, .detail = std::move(sealed).error()};
    letter.seal_token = *std::move(sealed);
  }
  std::optional<std::string> attachments;
  if (request.attach) {
    auto served = request.attach();
    if (!served) {
      return {.word = Verdict::Word::attachment_refused, .detail = std::move(served).error()};
    }
    attachments = *std::move(served);
  }
  letter.event = compose_event(home, request, letter, attachments);
  // Before the message is logged as sent: a sender that is not told sends it itself, and logs it.
  if (request.composed && !request.composed(letter)) {
    return {.word = Verdict::Word::send_fail,
            .target = letter.target.str(),
            .detail = "the sender has gone (nothing was sent)"};
  }
  log_sent(home, letter);
  return route(home, request, letter);
}

void log_sent(const Home& home, const Letter& letter) {
  if (letter.event.empty()) return;
  const std::string& author = letter.caller.proven ? letter.caller.proven->str() : letter.from;
  mail::publish_msg_io(home, author, "MSG_OUT", letter.target, letter.event);
}

Verdict send(const Home& home, const SendRequest& request) {
  if (auto verdict = send_by_daemon(home, request)) return *std::move(verdict);
  return send_message(home, request);
}

}  // namespace kiv::courier
