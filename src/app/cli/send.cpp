/*
 * Turns the command line and stdin into one courier::SendRequest and reports the verdict that
 * courier::send gives. Everything typed is checked first, then the body is read, and only then is
 * the request built. Attachments are resolved early but registered late, through a callback in the
 * request, so a message that is not admitted publishes no files. No reply is waited for.
 */
#include "service/courier/send.h"

#include "app/cli/attachments.h"
#include "app/cli/family.h"
#include "app/cli/message_io.h"
#include "core/home/caller.h"
#include "service/web/served_names.h"

namespace kiv::cli {
namespace {

// The order of the tests doesn't matter for parsed input, since --idle-only is declared to
// conflict with --active-only. With neither flag the message may go at any time.
home::DeliveryWindow window_of(const Invocation& call) {
  if (call.has("--active-only")) return home::DeliveryWindow::active_only;
  return call.has("--idle-only") ? home::DeliveryWindow::idle_only : home::DeliveryWindow::anytime;
}

// Forced is tested first, and --prefer-native is declared to conflict with it, so both can't
// arrive together.
courier::Native native_of(const Invocation& call) {
  if (call.has("--force-native")) return courier::Native::forced;
  return call.has("--prefer-native") ? courier::Native::preferred : courier::Native::no;
}

// Registers the attachments once the gate has admitted the message, and says where each lies.
auto attach_after_gate(const Home& home, std::vector<Path> paths, std::uint64_t ttl_ms) {
  // The paths are moved into the callback, but home is held by reference and must outlive it.
  // Creating the callback registers nothing; that happens when it is called.
  return [&home, paths = std::move(paths),
          ttl_ms]() -> Result<std::optional<std::string>, std::string> {
    // A failure returns from the callback here, before any ATTACHED line is printed. The
    // attachments are registered under the detected id of the caller, not under the label given
    // with --from.
    const auto refs =
        KIV_TRY(register_attachments(home, paths, ttl_ms, home::detect_self_id(home), {}));
    for (const protocol::AttachmentRef& ref : refs) {
      os::eprintln("ATTACHED:{}: {} ({} bytes, ttl {}ms)", ref.name, ref.url, ref.bytes, ttl_ms);
    }
    // The links go back as one attribute for the message, so the receiver gets addresses and not
    // the bytes.
    return attachments_attr(refs);
  };
}

int cmd_send(const Invocation& call) {
  tell_of_lock_waits();
  const std::string& typed = call.text("target");
  // The text as typed is kept beside the parsed address, because the error reports quote it.
  const auto target = protocol::Address::parse(typed);
  if (!target) return report_invalid_id(typed, target.error());
  const auto from = call.optional_text("--from");
  // An empty one asks for the default label.
  if (from && !from->empty()) {
    // Only a label with text in it is validated. An absent --from and an empty one both skip this
    // and are passed on as they are, still distinct in the request.
    if (const auto label = protocol::validate_sender_label(*from); !label) {
      return report_invalid_id(*from, label.error());
    }
  }
  // A file that cannot be attached is refused as any other send that does not go; a lifetime
  // that does not read as one is the command line's own fault.
  const auto sources = resolve_sources(call.texts("--attachment"));
  if (!sources) return failed("{}", sources.error());
  std::uint64_t ttl_ms = default_attachment_ttl_ms;
  // The grammar lets --ttl through only along with --attachment, so a lifetime can't be given for
  // nothing. Without it the default stands.
  if (const auto ttl = call.optional_text("--ttl")) {
    const auto parsed = web::parse_ttl_ms(*ttl);
    if (!parsed) return misused("TTL_REFUSED: {} (nothing was sent)", parsed.error());
    ttl_ms = *parsed;
  }
  // Read last, so that a bad target, label, attachment or lifetime is refused without waiting on
  // stdin.
  auto body = read_body();
  if (!body) {
    // An unreadable body is reported as a failed delivery, through the same report_verdict as the
    // result of a real send, so callers meet one form of answer.
    return report_verdict(
        {.fate = mail::Fate::failed, .target = typed, .detail = body.error().text});
  }

  // Takes the body by move, so body must not be used after this. The flags for user authority and
  // sealing are passed on as requests only; nothing here decides whether they are granted.
  courier::SendRequest request{.target = *target,
                               .from = from,
                               .body = *std::move(body),
                               .window = window_of(call),
                               .ephemeral = call.has("--ephemeral"),
                               .native = native_of(call),
                               .json_payload = call.optional_text("--json-payload"),
                               .user_msg = call.has("--user-msg"),
                               .reply_to = call.optional_text("--reply-to"),
                               .seal = call.has("--seal"),
                               .seal_subnet = call.optional_text("--subnet")};
  // Without attachments the callback stays unset. sources is const, so the paths are copied here
  // and the callback owns its own list.
  if (!sources->empty()) request.attach = attach_after_gate(call.home(), *sources, ttl_ms);
  return report_verdict(courier::send(call.home(), request));
}

}  // namespace

// Each conflict is declared on one flag of its pair. window_of and native_of rely on these
// declarations: were they removed, a line with both flags would quietly follow whichever is tested
// first.
Command send_command() {
  return Command("send", "Send a message (body read from stdin); fire-and-forget")
      .positional("target", "Target perch id")
      .option("--from",
              "Sender id carried structurally as the message `from` (auto-detected from session if "
              "omitted)")
      .flag("--idle-only",
            "Deliver only when the target is idle (the idle/wake window); hold until then and "
            "never surface to the target's active poll",
            {.conflicts = {"--active-only"}})
      .flag("--active-only",
            "Deliver only through the target's own poll (the no-interrupt hook channel); never "
            "wakes an idle target. Replaces the old --deferred",
            {.alias = "--deferred"})
      .flag("--ephemeral",
            "Drop the message if it cannot be delivered in its window, instead of spooling until "
            "delivered")
      .flag("--prefer-native",
            "Deliver through the target's translation binary when one is running, else fall back "
            "to the normal channel. Delivers regardless of idle/active",
            {.conflicts = {"--force-native"}})
      .flag("--force-native",
            "Deliver ONLY through the target's translation binary, typed at once even mid-turn — "
            "no fallback to the normal channel. If no binary is running the send is reported "
            "undelivered and nothing is spooled; one that waits for a line that a person has begun "
            "at the target's keyboard is kept in its spool, typed once they end it, and reported "
            "QUEUED")
      .option("--json-payload",
              "Attach an opaque JSON metadata blob alongside the message body, carried verbatim "
              "for the receiving adapter to parse. Does not replace the body",
              {.value_name = "JSON"})
      .flag("--user-msg",
            "Request the `user-msg` type (the user's authority). Honored only from a user-backed "
            "origin (a Gateway endpoint, or the local user's own CLI); an agent-family sender is "
            "re-stamped to plain `msg`")
      .option("--reply-to",
              "Short-ID of the message this replies to; carried in the envelope so an adapter may "
              "render a thread. An unknown parent is carried, not refused",
              {.value_name = "ID"})
      .flag("--seal",
            "Seal this message: the TOTP mint ceremony runs over the exact bytes to be delivered, "
            "and the message carries the seal token as an envelope attribute. Nothing is sent "
            "unless the ceremony admits")
      .option("--subnet",
              "Binding subnet for --seal (defaults to the sender's anchor subnet, or the first "
              "subnet shared with the destination)",
              {.needs = {"--seal"}})
      .option("--attachment",
              "Attach a file: its bytes are SNAPSHOT at send time and served, and the message "
              "carries the link. Nothing is pushed to the receiver. Repeatable",
              {.value_name = "PATH", .repeat = Repeat::many})
      .option("--ttl",
              "Lifetime for this send's attachments (default 30d). A unit is required: s, m, h "
              "or d",
              {.value_name = "DUR", .needs = {"--attachment"}})
      .runs(cmd_send);
}

}  // namespace kiv::cli
