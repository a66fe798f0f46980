#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.h"

namespace kiv::protocol {

// What an endpoint is, as the `state` of its status record says. The set is open: an adapter may
// bind with a tag of its own, which is kept as it stands. Its JSON form is the tag.
class EndpointType {
 public:
  enum class Kind {
    ready_agent,
    live_agent,
    psyche,
    worker,
    kiv_node,
    presence_channel,
    shell,  // "shell:<adapter>"
    unknown,
  };

  // The empty tag, which names no kind.
  EndpointType() = default;
  // Of a kind with a tag of its own (see tag_of): `info.type = Kind::worker`.
  EndpointType(Kind kind);
  static EndpointType from_tag(std::string_view tag);

  Kind kind() const { return kind_; }
  const std::string& tag() const { return tag_; }
  bool empty() const { return tag_.empty(); }

  // Nothing unless it is a shell. The name is not checked, and may be empty.
  std::optional<std::string_view> shell_adapter() const;

  // A gateway relays what a person typed.
  bool is_gateway() const { return tag_ == "gateway"; }

  // Any shell is of kind shell, whatever its adapter.
  bool operator==(Kind kind) const { return kind_ == kind; }
  bool operator==(const EndpointType&) const = default;

 private:
  EndpointType(Kind kind, std::string_view tag) : kind_(kind), tag_(tag) {}

  Kind kind_ = Kind::unknown;
  std::string tag_;
};

// The tag of a kind that has one of its own, any but shell and unknown: "live_agent".
std::string_view tag_of(EndpointType::Kind kind);

const json::Via<EndpointType, std::string>& shape_of(json::For<EndpointType>);

}  // namespace kiv::protocol
