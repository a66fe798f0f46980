/*
 * Sends one message and waits for its reply. cmd_ring settles who rings whom, reads the body from
 * stdin and hands mail::ring a request whose post callback makes the delivery through roads. An
 * outcome goes on to report_outcome, which turns it into output and an exit status, while an error
 * goes to report_ring_failure. read_timeout serves twice, as the declared reader of the --timeout
 * option and again in the handler, so both hold to one set of rules.
 */
#include "core/mail/ring.h"

#include "app/cli/family.h"
#include "app/cli/message_io.h"
#include "base/text/ascii.h"
#include "base/text/number.h"
#include "base/text/quote.h"
#include "base/text/trim.h"
#include "core/home/caller.h"
#include "core/home/perch.h"
#include "core/mail/render.h"
#include "core/protocol/event.h"
#include "service/courier/verdict.h"
#include "service/roads/roads.h"

namespace kiv::cli {
namespace {

// The count and its unit are kept as typed, apart from the milliseconds, so that 120s is reported
// back as 120s and not as 2m.
struct RingTimeout {
  std::uint64_t count = 0;
  bool in_minutes = true;

  std::string label() const { return fmt::format("{}{}", count, in_minutes ? 'm' : 's'); }

  // Saturates instead of wrapping, since an overflowed product could come out as a very short
  // wait. In range, 2 minutes gives 2 * 60000 = 120000 ms.
  os::Duration duration() const {
    const std::uint64_t unit_ms = in_minutes ? 60'000 : 1'000;
    return os::from_ms(count > UINT64_MAX / unit_ms ? UINT64_MAX : count * unit_ms);
  }
};

// For 90s the suffix goes and 90 seconds are left; a bare 30 means minutes. One suffix letter at
// most is taken off, so 5ms leaves 5m and is refused, as is "30 m", whose inner space is no digit.
Result<RingTimeout> read_timeout(std::string_view typed) {
  std::string_view digits = text::trim(typed);
  const bool in_seconds = digits.ends_with('s');
  if (in_seconds || digits.ends_with('m')) digits.remove_suffix(1);
  if (digits.empty() || !text::all_bytes(digits, text::is_ascii_digit)) {
    return fail(
        "invalid timeout {}: use a number of minutes (30), or a number with an explicit unit (90s, "
        "2m)",
        text::quote(typed));
  }
  const auto count = text::parse_unsigned(digits);
  if (!count) return fail("invalid timeout {}: the value does not fit", text::quote(typed));
  return RingTimeout{*count, !in_seconds};
}

// A missing reply is not a failure here: timed_out and queued_no_reply explain themselves on
// stderr and still give 0, so a script can't tell them from a reply by the status. Only refused,
// no_perch and empty end through failed.
int report_outcome(const Home& home, const mail::RingRequest& request, const RingTimeout& timeout,
                   const mail::RingOutcome& outcome) {
  using enum mail::RingOutcome::Kind;
  const EndpointId& target = request.target;
  const EndpointId& self = request.ring_id;
  using mail::Fate;
  const auto said = [&](Fate fate) {
    return courier::render({.fate = fate, .target = target.str()});
  };
  // For the two perch cases below, where the message has gone out but this call won't wait: its
  // fate is told first, then the reason on stderr.
  const auto say_posted = [&] { ok_line(said(outcome.spooled ? Fate::spooled : Fate::listened)); };
  switch (outcome.kind) {
    case replied:
      os::println("{}",
                  mail::render_event_whole_for(home, self, outcome.reply.from, outcome.reply.body));
      break;
    case timed_out:
      os::eprintln("TIMEOUT:{} did not reply within {}", target, timeout.label());
      break;
    case queued_no_reply:
      os::eprintln(
          "QUEUED_NO_REPLY:{0} was not listening, so the message is spooled and still uncollected "
          "— no reply within {1}. It will be delivered when {0} next listens.",
          target, timeout.label());
      break;
    case sent_to_own_listener:
      ok_line(said(Fate::listened) + " (reply will arrive on your listener)");
      break;
    case perch_exists:
      say_posted();
      os::eprintln(
          "RING_PERCH_EXISTS:{} already has a perch ({}) — ring will not adopt it, so this call "
          "does not wait. The reply arrives on your own listener.",
          self, outcome.reason);
      break;
    case perch_empty_dir:
      say_posted();
      os::eprintln(
          "RING_STALE_DIR:{} has an empty perch dir at {} — ring will not reuse or delete a dir it "
          "did not create, so this call does not wait. If no agent or endpoint is starting up "
          "under that id, remove the directory by hand and ring again.",
          self, home::Perch(home, self).dir());
      break;
    case refused: return failed("{}", said(Fate::refused));
    case no_perch: return failed("{}", said(Fate::not_listening));
    case empty: return failed("{}", said(Fate::empty_ring));
  }
  return 0;
}

int report_ring_failure(const EndpointId& target, const Error& error) {
  return failed("RING_FAIL:{}: {} (nothing was sent)", target, error);
}

int cmd_ring(const Invocation& call) {
  tell_of_lock_waits();
  const home::Caller caller = home::detect_caller(call.home());
  // An explicit --from wins over the detected id even when it is empty, and then ends in NO_SELF
  // below.
  const std::string sender = call.optional_text("--from").value_or(caller.id.value_or(""));
  if (sender.empty()) {
    return failed("NO_SELF: ring needs a sender id (--from <id> or $FEN_SESSION_ID)");
  }
  // Both ids are checked before stdin is read, so a bad one is refused without waiting for a body.
  const auto target = EndpointId::parse(call.text("target"));
  if (!target) return report_invalid_id(call.text("target"), target.error());
  const auto ring_id = EndpointId::parse(sender);
  if (!ring_id) return report_invalid_id(sender, ring_id.error());
  const auto typed = read_body();
  if (!typed) return report_ring_failure(*target, typed.error());

  // value() relies on the parser having already put this text through read_timeout, as
  // ring_command declares; the fallback of 30 reads as minutes.
  const RingTimeout timeout = read_timeout(call.text("--timeout")).value();
  const auto body = protocol::without_forged_authority(sender, text::trim(*typed), caller.origin);
  // ring_id may come from --from, but sender is what detect_caller proved, which --from does not
  // change. The callback holds this function's locals by reference, so the request must not
  // outlive the call.
  const mail::RingRequest request{
      .target = *target,
      .ring_id = *ring_id,
      .sender = caller.proven,
      .body = body,
      .timeout = timeout.duration(),
      .post = [&](std::string_view prepared) -> Result<bool> {
        const auto fate = KIV_TRY(roads::deliver(
            call.home(), roads::never_typed, {.to = *target, .from = *ring_id, .body = prepared}));
        // True means spooled; any other fate that is not an error becomes false.
        return fate == mail::Fate::spooled;
      }};
  const auto outcome = mail::ring(call.home(), request);
  if (!outcome) return report_ring_failure(*target, outcome.error());
  return report_outcome(call.home(), request, timeout, *outcome);
}

}  // namespace

Command ring_command() {
  return Command("ring", "Send and block for a reply (body read from stdin)")
      .details("The reply body is printed to stdout; gives up after --timeout.")
      .positional("target", "Target perch id")
      .option("--from", "Sender id (auto-detected from session if omitted)")
      .option("--timeout",
              "How long to wait for a reply before giving up. A bare number is MINUTES (an agent "
              "answers on agent time); an explicit `s` or `m` suffix sets the unit, so `90s` and "
              "`2m` both work",
              {.type = as_read_by<read_timeout>, .fallback = "30"})
      .runs(cmd_ring);
}

}  // namespace kiv::cli
