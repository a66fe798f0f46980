// One message as its JSON record gives it: `kiv msg show --json` and the message page's `?json`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "core/mail/message_lookup.h"
#include "core/protocol/attachment_ref.h"

namespace kiv::web {

// A message that answers none has no "reply_to".
struct MessageRecord {
  std::string short_id;
  std::string owner;
  std::string from;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> reply_to;
  std::string source;
  std::string body;  // As it was written: an event's escapes taken out, never its markup shown.
  std::vector<protocol::AttachmentRef> attachments;
};

// The page's record, whose "reply_to" is null for a message that answers none.
struct MessagePageRecord : MessageRecord {};

const json::Shape<MessageRecord>& shape_of(json::For<MessageRecord>);
const json::Shape<MessagePageRecord>& shape_of(json::For<MessagePageRecord>);

MessageRecord message_record(const mail::ResolvedMessage& message);

}  // namespace kiv::web
