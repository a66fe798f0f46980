/*
 * Finds a message's text by its short id, and answers questions about what an endpoint has sent
 * from its log. A lookup starts at the index, whose row names the owner, then tries the owner's
 * spool, the owner's log and, if asked, the sender's log; the first copy found is returned with
 * the name of its source. On the way it gathers the counts that a miss reports. The searches for
 * sent messages look at MSG_OUT rows alone and go back only a bounded way.
 */
#include "core/mail/message_lookup.h"

#include <algorithm>
#include <ranges>

#include "base/json/json.h"
#include "base/text/utf8.h"
#include "core/home/perch.h"
#include "core/mail/io_log.h"
#include "core/mail/quoted_paths.h"
#include "core/protocol/event.h"
#include "core/protocol/event_kinds.h"

namespace kiv::mail {
namespace {

// A send that lies further back than this in its log counts as not found.
constexpr std::uint64_t outbound_search_depth = 512;

ResolvedMessage resolved(IndexedMessage indexed, std::string body, std::string_view source) {
  // Read before the body is moved into the result.
  auto attachments = attachments_of(body);
  return {std::move(indexed), std::move(body), std::move(attachments), source};
}

// The log is its author's, which the index names, or, in a row that an earlier release wrote, the
// sender's that the message names: one log in either case.
std::optional<std::string> sent_copy_in(const Home& home, const IndexedMessage& indexed) {
  const auto author = PerchName::parse(indexed.author.value_or(indexed.from_id));
  if (!author) return std::nullopt;
  auto sent = msg_out_at(home::Perch(home, *author), indexed.short_id);
  // The index gives an id to one message, so a record of it sent to that owner is this message.
  if (!sent || sent->peer != indexed.owner) return std::nullopt;
  return std::move(sent->payload);
}

}  // namespace

std::optional<SentMessage> msg_out_at(const home::Perch& perch, std::string_view msg_id) {
  auto rows = iolog::read_newest_at(perch, outbound_search_depth);
  // From the back, so that of several rows with one id the last is returned.
  for (IoLogRow& row : std::views::reverse(rows)) {
    if (row.kind != "MSG_OUT" || row.msg_id != msg_id) continue;
    return SentMessage{.endpoint = text::utf8_lossy(perch.dir().filename().native()),
                       .peer = row.peer.value_or(""),
                       .payload = std::move(row.payload)};
  }
  return std::nullopt;
}

bool unidentified_msg_out_since(const home::Perch& perch, std::string_view peer,
                                std::string_view event_text, std::uint64_t since_ms) {
  // Rows are compared with the event as bound_payload leaves it, and by the truncated flag too, so
  // a shortened text does not pass for a whole one that reads the same.
  const auto logged = protocol::bound_payload(event_text);
  return std::ranges::any_of(
      iolog::read_newest_at(perch, outbound_search_depth), [&](const IoLogRow& row) {
        // A row without a peer matches no peer, and one logged at exactly since_ms counts.
        return row.kind == "MSG_OUT" && !row.msg_id && row.at_ms >= since_ms && row.peer == peer &&
               row.payload == logged.text && row.truncated == logged.truncated;
      });
}

// Text that is no event, an event without the attribute and a list that does not parse all give an
// empty list.
std::vector<protocol::AttachmentRef> attachments_of(std::string_view event_text) {
  using List = std::vector<protocol::AttachmentRef>;
  const auto event = protocol::parse_event(event_text);
  if (!event) return {};
  return json::read<List>(event->attr("attachments").value_or("[]")).value_or(List{});
}

std::string ResolveMiss::describe() const {
  if (!owner) {
    return fmt::format(
        "MSG_MISS_INDEX: no index row for {} among {} indexed ids                  "
        "(the other two legs were never walked: with no owner there is no perch to read)",
        short_id, index_rows);
  }
  return fmt::format(
      "MSG_MISS_INDEX: the index HAS a row for {} (owner {}, {} indexed ids)\n"
      "MSG_MISS_SPOOL: {}'s spool holds {} rows, {} of them carrying a short-ID,              "
      "none of them this one\n"
      "MSG_MISS_IOLOG: {}'s io-log holds {} rows, {} of them carrying a msg-id,              "
      "none of them this one",
      short_id, *owner, index_rows, *owner, spool.rows, spool.identified, *owner, io_log.rows,
      io_log.identified);
}

// The outer Result fails when a store cannot be read; a message that is merely not found is a
// success that holds a ResolveMiss.
Result<Resolution> resolve_detail_in(const Home& home, std::string_view short_id, Copies copies) {
  const auto indexed = KIV_TRY(lookup_in(home, short_id));
  ResolveMiss miss{.short_id = std::string(short_id)};
  if (indexed) miss.owner = indexed->owner;

  // An owner that does not parse as a name skips both the spool and the log, and their counts stay
  // as they began.
  if (const auto owner = PerchName::parse(miss.owner.value_or(""))) {
    const home::Perch perch(home, *owner);
    if (auto spooled = KIV_TRY(home::read_identified(perch, short_id))) {
      return resolved(*indexed, std::move(spooled->body), "spool");
    }
    for (IoLogRow& row : iolog::read_after_at(perch, 0).rows) {
      if (row.msg_id == short_id) return resolved(*indexed, std::move(row.payload), "io-log");
      // Counted during the search itself: three rows without a match, two of them with ids, give 3
      // and 2.
      ++miss.io_log.rows;
      if (row.msg_id) ++miss.io_log.identified;
    }
    // The spool is counted only once both copies are missing, so a hit does not pay for it.
    miss.spool = KIV_TRY(home::identity_census(perch));
  }
  if (indexed && copies == Copies::received_or_sent) {
    if (auto sent = sent_copy_in(home, *indexed)) {
      return resolved(*indexed, *std::move(sent), "sent");
    }
  }
  miss.index_rows = KIV_TRY(index_row_count_in(home));
  return Resolution(fail(std::move(miss)));
}

std::optional<SentMessage> local_msg_out_in(const Home& home, std::string_view msg_id) {
  // A sender such as "cli@host" has a log but no status record, so every directory counts.
  for (const Path& dir : home::list_subdirectories(home.fenery_dir())) {
    // Perches nested under a directory are searched before the directory's own, and the first
    // match ends the walk.
    const auto perch = home::Perch::listed(dir);
    for (const Path& nested : home::list_subdirectories(perch.nested_dir())) {
      if (auto sent = msg_out_at(home::Perch::listed(nested), msg_id)) return sent;
    }
    if (auto sent = msg_out_at(perch, msg_id)) return sent;
  }
  return std::nullopt;
}

// True only if the message went to this requester, is an event of the user's type and quotes the
// path in its body. The path must match a candidate exactly, so another spelling of the same file
// is refused.
bool user_authorized_serve_for(const std::optional<SentMessage>& message,
                               std::string_view requester, std::string_view path) {
  if (!message || message->peer != requester) return false;
  const auto event = protocol::parse_event(message->payload);
  if (!event || event->type() != protocol::user_msg_type) return false;
  const auto named = quoted_path_candidates(event->body, SIZE_MAX);
  return std::ranges::find(named, path) != named.end();
}

}  // namespace kiv::mail
