// What an agent is told, once a session, when a stranger reaches it through an access rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text/result.h"
#include "core/home/home.h"

namespace kiv::trust {

struct Stranger {
  enum class Kind {
    endpoint,  // The sender was proven.
    node,      // Only its node is known.
  };

  Kind kind = Kind::endpoint;
  std::string name;  // As the peer gave it.
};

// Claim a warning only once it has been delivered. A stranger whose name could not be a file's is
// owed one every time.
bool warning_owed(const Home& home, const SessionKey& session, const Stranger& stranger);
void claim_warned(const Home& home, const SessionKey& session, const Stranger& stranger);

// An override is an endpoint's own advisory, which stands in its warnings in place of this one.
extern const std::string_view default_advisory;

// The text as it would be stored; invalid_input when it is blank or too long.
Result<std::string_view> validate_override(std::string_view advisory);
Result<> set_override(const Home& home, const EndpointId& owner, std::string_view advisory);
// Whether there was one.
Result<bool> clear_override(const Home& home, const EndpointId& owner);
std::optional<std::string> override_for(const Home& home, const PerchName& owner);

// Ends in a line feed.
std::string compose_trust_warning(const Stranger& stranger,
                                  std::optional<std::string_view> advisory = std::nullopt);

}  // namespace kiv::trust
