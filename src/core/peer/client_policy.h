// An attach client says what it is, and the session's node answers with the known defects of that
// client. They are advice to the user: no attachment is refused over one.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "core/peer/attach_intent.h"

namespace kiv::peer {

struct ClientVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  std::strong_ordering operator<=>(const ClientVersion&) const = default;
};

// Takes exactly three numbers with dots between them: no sign, leading zero, suffix or space.
std::optional<ClientVersion> attach_client_version(std::string_view text);

struct AttachClientIdentity {
  std::string version;
  std::string platform;  // In lower case: "linux".

  // That of this executable.
  static AttachClientIdentity own();
};

// One defect.
struct AttachClientPolicy {
  std::string minimum_version;  // The first that is free of it.
  std::vector<std::string> platforms;
  std::vector<AttachIntent> roles;  // A client that takes control counts as `control`.
  std::string reason;

  // Never true when the reason is blank or either version does not parse.
  bool affects(const AttachClientIdentity& client, AttachIntent intent) const;
};

// Those of the defects known to this release that affect the client.
std::vector<AttachClientPolicy> policies_affecting(const AttachClientIdentity& client,
                                                   AttachIntent intent);

const json::Shape<AttachClientIdentity>& shape_of(json::For<AttachClientIdentity>);
const json::Shape<AttachClientPolicy>& shape_of(json::For<AttachClientPolicy>);

}  // namespace kiv::peer
