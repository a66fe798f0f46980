/*
 * Turns a request's body into the event that a letter carries, with a parsed form beside it that
 * must equal what parsing the event would give. The attributes are gathered first, then the
 * caller's origin decides the type, and last the text is composed. The letter's target, sender,
 * caller and seal token must be set before the call, since the id and attributes draw on them.
 */
#include "base/os/output.h"
#include "base/text/trim.h"
#include "core/mail/deliver.h"
#include "core/mail/short_id.h"
#include "core/protocol/event.h"
#include "core/protocol/event_escape.h"
#include "service/courier/letter.h"

namespace kiv::courier {
namespace {

// A failed mint is reported and costs only the id: the empty result makes `add` leave out msg-id.
std::optional<std::string> mint_short_id(const Home& home, const SendRequest& request,
                                         const Letter& letter, std::string_view body) {
  auto id = mail::mint_in(home, {.owner = letter.target,
                                 .from_id = letter.from,
                                 .body = body,
                                 .created_ms = os::now_ms(),
                                 .reply_to = request.reply_to,
                                 .author = author_of(letter)});
  if (id) return *std::move(id);
  os::report("MSG_ID_WARN:{}: {} (delivered without a short-ID)", letter.target, id.error());
  return std::nullopt;
}

}  // namespace

void compose_event(const Home& home, const SendRequest& request, Letter& letter,
                   const std::optional<std::string>& attachments) {
  const std::string_view body = text::trim(request.body);
  // Leaves before an id is minted, with the letter untouched, even if there are attachments.
  if (body.empty()) return;

  protocol::Attributes attributes{{"from", letter.from}};
  const auto add = [&](const char* name, const std::optional<std::string>& value) {
    if (value) attributes.push_back({name, *value});
  };
  add("json", request.json_payload);
  add("seal", letter.seal_token);
  add("msg-id", mint_short_id(home, request, letter, body));
  add("reply-to", request.reply_to);
  add("attachments", attachments);

  const auto type = protocol::gate_user_msg_type(request.user_msg, letter.caller.origin);
  if (request.user_msg && type == protocol::msg_type) {
    os::report("USER_MSG_RESTAMP:{}: sender is not a user-backed origin — delivered as plain msg",
               letter.target);
  }
  // Size 1 means that only "from" is there: no id was minted and nothing optional was given. With
  // an id it is at least 2, and the typed form below is used. Here `parsed` stays unset.
  if (type == protocol::msg_type && attributes.size() == 1) {
    letter.event = mail::prepare_body(
        protocol::without_forged_authority(letter.from, body, letter.caller.origin));
    return;
  }
  letter.event = protocol::compose_typed_event(type, attributes, body);
  // Put in only now, as compose_typed_event takes the type apart from the attributes.
  attributes.insert(attributes.begin(), {"type", std::string(type)});
  for (protocol::Attribute& attribute : attributes) {
    attribute.value = protocol::as_unescaped(attribute.value);
  }
  letter.parsed = protocol::ParsedEvent{std::move(attributes), protocol::as_unescaped(body)};
}

}  // namespace kiv::courier
