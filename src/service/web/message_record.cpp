/*
 * Turns a resolved mail message into its JSON record, and defines the fields of the two forms of
 * that record. Both shapes come from message_shape and share each field but "reply_to", which the
 * caller passes in.
 */
#include "service/web/message_record.h"

#include "base/json/shape.h"
#include "service/web/page_text.h"

namespace kiv::web {
namespace {

// The two records differ only in how they write a message that answers none.
template <class Record>
json::Shape<Record> message_shape(json::Field<Record> reply_to) {
  // The fields are written in this order, which the test compares as exact text.
  return {
      json::required("short_id", &MessageRecord::short_id),
      json::required("owner", &MessageRecord::owner),
      json::required("from", &MessageRecord::from),
      json::required("created_at_ms", &MessageRecord::created_at_ms),
      std::move(reply_to),
      json::required("source", &MessageRecord::source),
      json::required("body", &MessageRecord::body),
      json::required("attachments", &MessageRecord::attachments),
  };
}

}  // namespace

const json::Shape<MessageRecord>& shape_of(json::For<MessageRecord>) {
  // Built on the first call and kept, so the returned reference stays valid.
  static const auto shape =
      message_shape<MessageRecord>(json::optional("reply_to", &MessageRecord::reply_to));
  return shape;
}

const json::Shape<MessagePageRecord>& shape_of(json::For<MessagePageRecord>) {
  static const auto shape =
      message_shape<MessagePageRecord>(json::nullable("reply_to", &MessageRecord::reply_to));
  return shape;
}

MessageRecord message_record(const mail::ResolvedMessage& message) {
  // Filled by position: the order must follow the members of MessageRecord, where several
  // neighbours are strings and a swap would still compile.
  return {message.short_id,         message.owner,      message.from_id,
          message.created_at,       message.reply_to,   std::string(message.source),
          shown_body(message.body), message.attachments};
}

}  // namespace kiv::web
