#include "app/cli/family.h"
#include "base/json/shape.h"
#include "core/mail/message_lookup.h"
#include "core/mail/short_id.h"
#include "service/web/page_text.h"

namespace kiv::cli {
namespace {

struct MessageView {
  std::string short_id;
  std::string owner;
  std::string from;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> reply_to;
  std::string source;
  std::string body;
  std::vector<protocol::AttachmentRef> attachments;
};

const json::Shape<MessageView>& shape_of(json::For<MessageView>) {
  static const json::Shape<MessageView> shape{
      json::required("short_id", &MessageView::short_id),
      json::required("owner", &MessageView::owner),
      json::required("from", &MessageView::from),
      json::required("created_at_ms", &MessageView::created_at_ms),
      json::optional("reply_to", &MessageView::reply_to),
      json::required("source", &MessageView::source),
      json::required("body", &MessageView::body),
      json::required("attachments", &MessageView::attachments),
  };
  return shape;
}

int cmd_msg_show(const Invocation& call) {
  const std::string& id = call.text("id");
  if (!mail::is_short_id(id)) {
    return failed("MSG_ID_INVALID: {} is not a short-ID (base32, no 0/1/8)", id);
  }
  const auto resolution = mail::resolve_detail_in(call.home(), id);
  if (!resolution) return failed("MSG_READ_ERROR: {}: {}", id, resolution.error());
  if (!*resolution) {
    os::eprintln("MSG_NOT_FOUND: {} (this node holds no message with that id)", id);
    return failed("{}", resolution->error().describe());
  }
  const mail::ResolvedMessage& message = **resolution;
  // The body as it was written: an event's escapes taken out, never its markup shown.
  const MessageView view{message.short_id,
                         message.owner,
                         message.from_id,
                         message.created_at,
                         message.reply_to,
                         std::string(message.source),
                         web::shown_body(message.body),
                         message.attachments};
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
