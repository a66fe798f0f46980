#include "core/mail/last_message.h"

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/text/split.h"
#include "core/protocol/event.h"

namespace kiv::mail {

const json::Shape<LastMsg>& shape_of(json::For<LastMsg>) {
  static const json::Shape<LastMsg> shape{
      json::required("at_ms", &LastMsg::at_ms),
      json::optional("peer", &LastMsg::peer),
      json::required("excerpt", &LastMsg::excerpt),
      json::defaulted("truncated", &LastMsg::truncated),
  };
  return shape;
}

namespace lastmsg {
namespace {

constexpr std::size_t excerpt_words = 10;

Path record_file(const home::Perch& perch, Direction direction) {
  return perch.dir() / (direction == Direction::inbound ? "last-msg-in.json" : "last-msg-out.json");
}

LastMsg excerpt(std::string_view payload) {
  const auto event = protocol::parse_event(payload);
  if (event && event->type() == protocol::msg_type) payload = event->body;
  text::Pieces words = text::split_whitespace(payload);
  const bool truncated = words.size() > excerpt_words;
  if (truncated) words.resize(excerpt_words);
  return {.excerpt = text::join(words, " "), .truncated = truncated};
}

}  // namespace

Result<> record_at(const home::Perch& perch, Direction direction, std::optional<std::string> peer,
                   std::string_view payload, std::uint64_t at_ms) {
  LastMsg record = excerpt(payload);
  record.at_ms = at_ms;
  record.peer = std::move(peer);
  // Written for every message: a crash of the machine may leave it empty, which reads as no record
  // until the next message writes it again.
  return json::save_store({.path = record_file(perch, direction),
                           .layout = json::Layout::compact,
                           .may_be_lost = true,
                           .made_ahead = true},
                          record);
}

std::optional<LastMsg> read_at(const home::Perch& perch, Direction direction) {
  return json::load_if_readable<LastMsg>(record_file(perch, direction));
}

}  // namespace lastmsg
}  // namespace kiv::mail
