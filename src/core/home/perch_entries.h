// The endpoints of this node, as the listings show them. Whatever cannot be read is left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "core/home/home.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/protocol/endpoint_type.h"

namespace kiv::home {

// The state that the listings give a perch whose record is there but cannot be read.
inline constexpr std::string_view state_corrupt = "corrupt";

struct PerchEntry {
  PerchName id;
  // None when the record cannot be read. Both are written as `state`: the type's tag, or
  // state_corrupt.
  std::optional<protocol::EndpointType> type;
  std::optional<std::string> address;  // Of its listener.
  bool ready = false;
  bool alive = false;
  bool unbound = false;

  bool is_corrupt() const { return !type; }
  // The type's tag, or state_corrupt.
  std::string_view state() const { return type ? std::string_view(type->tag()) : state_corrupt; }

  bool operator==(const PerchEntry&) const = default;
};

// The members that every JSON listing has: one that knows more flattens it among its own.
const json::Shape<PerchEntry>& shape_of(json::For<PerchEntry>);

// The top-level endpoints, by id.
std::vector<PerchEntry> enumerate(const Home& home);

// The same, each with its record as it was read: none for a corrupt one.
struct PerchRecord {
  PerchEntry entry;
  std::optional<InfoJson> info;
};
std::vector<PerchRecord> enumerate_records(const Home& home);

// A worker or a psyche.
struct NestedPerch {
  PerchName id;
  Perch perch;
  std::optional<PerchEntry> entry;  // None when it has only a psyche's custody record.

  bool operator==(const NestedPerch&) const = default;
};

std::vector<NestedPerch> enumerate_nested(const Home& home, const PerchName& parent);

}  // namespace kiv::home
