// Short ids: the 8 to 52 base32 characters by which people and agents quote a message. One index
// per state home keeps them unique and tells whose perch holds each message. It only grows, and any
// number of processes may use it at once. message_lookup.h leads from an id to its message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/database.h"
#include "core/home/home.h"

namespace kiv::mail {

bool is_short_id(std::string_view text);

struct MessageToIndex {
  std::string_view owner;  // The target, as the sender named it.
  std::string_view from_id;
  std::string_view body;
  std::uint64_t created_ms = 0;
  std::optional<std::string_view> reply_to;
  // Whose I/O log here holds it as sent: none for a message that arrived from another node.
  std::optional<std::string_view> author;
};

// Gives the message the shortest prefix of its digest that no other message has.
Result<std::string> mint_in(const Home& home, const MessageToIndex& message);

struct IndexedMessage {
  std::string short_id;
  std::string owner;
  std::string from_id;
  std::int64_t created_at = 0;  // In Unix milliseconds.
  std::optional<std::string> reply_to;
  // None, too, where an earlier release indexed it: its sender's log is then from_id's.
  std::optional<std::string> author;

  bool operator==(const IndexedMessage&) const = default;
};

// Indexes a message that another node gave an id, under that id, so that this node finds it too.
// False when the id is not one, or when this node has given it to another message, which keeps it;
// a message indexed already is indexed still.
Result<bool> index_arrived_in(const Home& home, std::string_view short_id,
                              const MessageToIndex& message);

// The index, made if need be, for a process that only holds it open (see held_databases.h).
Result<sqlite::Database> open_index(const Home& home);

// These two take a missing index for an empty one, and create nothing.
Result<std::optional<IndexedMessage>> lookup_in(const Home& home, std::string_view short_id);
Result<std::uint64_t> index_row_count_in(const Home& home);

}  // namespace kiv::mail
