// Finding a message again by its short id: in its owner's spool or I/O log, or, for one that this
// node sent to another, in its sender's I/O log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home/perch.h"
#include "core/home/spool.h"
#include "core/mail/short_id.h"
#include "core/protocol/attachment_ref.h"

namespace kiv::mail {

// Empty unless the text is an event with a well-formed "attachments" attribute.
std::vector<protocol::AttachmentRef> attachments_of(std::string_view event_text);

struct ResolvedMessage : IndexedMessage {
  std::string body;
  std::vector<protocol::AttachmentRef> attachments;
  std::string_view source;  // "spool" or "io-log", or "sent" for the sender's copy.
};

// What each place held, so that an operator can tell a wrong id from a trimmed log.
struct ResolveMiss {
  std::string short_id;
  std::optional<std::string> owner;  // None when the index does not know the id.
  std::uint64_t index_rows = 0;
  home::IdentityCensus spool;
  home::IdentityCensus io_log;

  // One line without an owner and three with one. No line feed ends it.
  std::string describe() const;
};

using Resolution = Result<ResolvedMessage, ResolveMiss>;

// Which copies of a message a lookup reads: the one in its owner's perch alone, or, failing that,
// its sender's, for a message that this node sent. The owner is the target as the sender named
// it, which may be on another node, while a perch here of that name holds other messages.
enum class Copies { received, received_or_sent };

// Fails when the index or the owner's spool cannot be read. A miss is no failure.
Result<Resolution> resolve_detail_in(const Home& home, std::string_view short_id, Copies copies);

struct SentMessage {
  std::string endpoint;
  std::string peer;  // Empty when the log names none.
  std::string payload;

  bool operator==(const SentMessage&) const = default;
};

// Searches the newest 512 I/O events of the perch's log for the one that sent the message.
std::optional<SentMessage> msg_out_at(const home::Perch& perch, std::string_view msg_id);

// Whether those events hold one, at or after the moment given (Unix ms), that sent this event,
// which has no short id, to the peer. The moment tells it from an earlier message of the same
// words.
bool unidentified_msg_out_since(const home::Perch& perch, std::string_view peer,
                                std::string_view event_text, std::uint64_t since_ms);

// The same over every endpoint's log.
std::optional<SentMessage> local_msg_out_in(const Home& home, std::string_view msg_id);

// Whether the message is the user's, went to the requester, and names exactly this path.
bool user_authorized_serve_for(const std::optional<SentMessage>& message,
                               std::string_view requester, std::string_view path);

}  // namespace kiv::mail
