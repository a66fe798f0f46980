/*
 * Checks the exact JSON text of both message records, once for a message without a reply and once
 * for one with it.
 */
#include "service/web/message_record.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace kiv::web {
namespace {

TEST(MessageRecord, TheCommandLeavesOutWhatThePageWritesAsNull) {
  mail::ResolvedMessage message;
  message.short_id = "ABCDEFGH";
  message.owner = "bob";
  message.from_id = "ann";
  message.created_at = 5;
  // The body is an event with an escaped "<", so the expected "x < y" shows that the wrapper and
  // the escape are both removed.
  message.body = R"(<EVENT type="msg" from="ann">x &lt; y</EVENT>)";
  message.source = "spool";
  message.attachments = {{.name = "a.txt", .url = "http://h/a", .bytes = 5}};
  const MessageRecord record = message_record(message);
  const std::string tail = R"("source":"spool","body":"x < y",)"
                           R"("attachments":[{"name":"a.txt","url":"http://h/a","bytes":5}]})";
  const std::string head =
      R"({"short_id":"ABCDEFGH","owner":"bob","from":"ann","created_at_ms":5,)";
  EXPECT_EQ(json::write(record), head + tail);
  // Slicing the text into head and tail leaves "reply_to" as the one place where the two records
  // may differ.
  EXPECT_EQ(json::write(MessagePageRecord{record}), head + R"("reply_to":null,)" + tail);

  message.reply_to = "ZYXWVUTS";
  const std::string reply = R"("reply_to":"ZYXWVUTS",)";
  EXPECT_EQ(json::write(message_record(message)), head + reply + tail);
  EXPECT_EQ(json::write(MessagePageRecord{message_record(message)}), head + reply + tail);
}

}  // namespace
}  // namespace kiv::web
