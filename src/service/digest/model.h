// A digest: what a session did, turn by turn. Plain values, compared field by field, whose JSON
// form is the one that other nodes and `--json` readers see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/fwd.h"
#include "core/protocol/ids.h"

namespace kiv::digest {

struct ToolUse {
  std::string name;
  std::string arg;  // Trimmed and shortened by truncate_arg.

  bool operator==(const ToolUse&) const = default;
};

// Sequence numbers are only compared for equality; timestamps are only carried.
struct AgentEntry {
  std::string text;
  std::optional<std::uint64_t> seq;
  std::optional<std::string> ts;

  bool operator==(const AgentEntry&) const = default;
};

// One tool call, or a run of them. Its seq and ts are the newest call's.
struct ToolSprintEntry {
  std::vector<ToolUse> tools;
  std::optional<std::uint64_t> seq;
  std::optional<std::string> ts;

  bool operator==(const ToolSprintEntry&) const = default;
};

// Where one session of the endpoint gave way to the next: "boot", "clear" or "compact".
struct BoundaryEntry {
  std::string kind;
  std::optional<std::string> ts;

  bool operator==(const BoundaryEntry&) const = default;
};

// Context that was put before the agent.
struct ContextEntry {
  std::string kind;
  std::string body;
  std::optional<std::string> ts;

  bool operator==(const ContextEntry&) const = default;
};

// Written {"Agent":{...}}: one member, named after the variant.
using DigestEntry = std::variant<AgentEntry, ToolSprintEntry, BoundaryEntry, ContextEntry>;

struct Turn {
  std::optional<std::string> input;  // None when no input opened the turn.
  std::vector<DigestEntry> entries;
  std::optional<std::uint64_t> input_seq;
  bool partial = false;  // Only the newest turn, while the agent is still at it.

  bool operator==(const Turn&) const = default;
};

struct Digest {
  std::vector<Turn> turns;  // Oldest first.

  bool operator==(const Digest&) const = default;
};

// The first `limit` characters and "…", when it has more.
std::string truncate_arg(std::string_view text, std::size_t limit);

// What a request may change of an endpoint's projection. Unset leaves the adapter's choice.
struct DigestOverride {
  std::optional<std::uint64_t> window_turns;
  std::optional<std::uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;

  bool operator==(const DigestOverride&) const = default;
};

// A change: keep the first `from` turns, and put `turns` after them.
struct DigestUpdate {
  std::uint64_t version = 0;
  std::uint64_t from = 0;
  std::vector<Turn> turns;

  bool operator==(const DigestUpdate&) const = default;
};

// Every request on the digest socket.
struct DigestReq {
  EndpointId id;
  std::uint64_t from_version = 0;
  DigestOverride over;
};

// The reply to a snapshot. No digest only while the endpoint has never had one.
struct DigestResult {
  std::optional<Digest> digest;
  std::uint64_t version = 0;
};

// What a node sends back for a pull.
struct SnapshotPayload {
  Digest digest;
  std::uint64_t version = 0;
};

const json::Shape<ToolUse>& shape_of(json::For<ToolUse>);
const json::Shape<AgentEntry>& shape_of(json::For<AgentEntry>);
const json::Shape<ToolSprintEntry>& shape_of(json::For<ToolSprintEntry>);
const json::Shape<BoundaryEntry>& shape_of(json::For<BoundaryEntry>);
const json::Shape<ContextEntry>& shape_of(json::For<ContextEntry>);
const json::Keyed<DigestEntry>& shape_of(json::For<DigestEntry>);
const json::Shape<Turn>& shape_of(json::For<Turn>);
const json::Shape<Digest>& shape_of(json::For<Digest>);
const json::Shape<DigestOverride>& shape_of(json::For<DigestOverride>);
const json::Shape<DigestUpdate>& shape_of(json::For<DigestUpdate>);
const json::Shape<DigestReq>& shape_of(json::For<DigestReq>);
const json::Shape<DigestResult>& shape_of(json::For<DigestResult>);
const json::Shape<SnapshotPayload>& shape_of(json::For<SnapshotPayload>);

}  // namespace kiv::digest
