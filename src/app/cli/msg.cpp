#include "app/cli/family.h"
#include "base/json/json.h"
#include "core/mail/message_lookup.h"
#include "core/mail/short_id.h"
#include "core/protocol/event.h"
#include "service/web/message_record.h"

namespace kiv::cli {
namespace {

// The body alone where the stored event holds it as it stands; otherwise the stored text, so that
// what was escaped, or an empty body, is shown as it was kept.
std::string rendered_body(const std::string& stored) {
  const auto event = protocol::parse_event(stored);
  if (!event || event->body.empty() || stored.find(event->body) == std::string::npos) {
    return stored;
  }
  return event->body;
}

int cmd_msg_show(const Invocation& call) {
  const std::string& id = call.text("id");
  if (!mail::is_short_id(id)) {
    return failed("MSG_ID_INVALID: {} is not a short-ID (base32, no 0/1/8)", id);
  }
  const auto resolution = mail::resolve_detail_in(call.home(), id, mail::Copies::received_or_sent);
  if (!resolution) return failed("MSG_READ_ERROR: {}: {}", id, resolution.error());
  if (!*resolution) {
    os::eprintln("MSG_NOT_FOUND: {} (this node holds no message with that id)", id);
    return failed("{}", resolution->error().describe());
  }
  const mail::ResolvedMessage& message = **resolution;
  web::MessageRecord view = web::message_record(message);
  view.body = rendered_body(message.body);
  if (call.json()) {
    os::println("{}", json::write_pretty(view));
    return 0;
  }
  os::println("{} from {} to {} at {}ms [{}]", view.short_id, view.from, view.owner,
              view.created_at_ms, view.source);
  if (view.reply_to) os::println("in reply to: {}", *view.reply_to);
  for (const protocol::AttachmentRef& attachment : view.attachments) {
    os::println("attachment: {} {} ({} bytes)", attachment.name, attachment.url, attachment.bytes);
  }
  os::println("---");
  os::println("{}", view.body);
  return 0;
}

}  // namespace

Command msg_command() {
  return Command("msg", "Read one message back by its short-ID (`kiv msg show <id>`)")
      .subcommand(Command("show", "Render one message by its short-ID, with its attachment links")
                      .positional("id", "The 8-character (or longer, if it lengthened) short-ID")
                      .runs(cmd_msg_show));
}

}  // namespace kiv::cli
