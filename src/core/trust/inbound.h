// Whether the host's firewall lets peers reach the daemon, as the daemon last found and recorded it
// in identity/inbound.json.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/json/fwd.h"
#include "core/home/home.h"

namespace kiv::trust::inbound {

// `fix` and `check` are command lines for the operator.
struct Unknown {};
struct Ok {};
struct Missing {
  std::string fix;
};
// There is a rule, but for another executable.
struct PathMismatch {
  std::string rule_path;
  std::string running_path;
  std::string fix;
};
struct Blocked {
  std::string firewall;
  std::string fix;
};
// The firewall's rules could not be read.
struct Unverified {
  std::string firewall;
  std::string check;
};

struct InboundVerdict : std::variant<Unknown, Ok, Missing, PathMismatch, Blocked, Unverified> {
  using variant::variant;

  // Whole lines; none for Ok and Unknown.
  std::optional<std::string> warning() const;
};

Path inbound_file(const Home& home);

// Records the verdict as that of this process, which runs `executable`. Best effort.
void write(const Home& home, const Path& executable, const InboundVerdict& verdict);

// Unknown unless the process that recorded the verdict still runs the same executable.
InboundVerdict read_current(const Home& home);

const json::Tagged<InboundVerdict>& shape_of(json::For<InboundVerdict>);

}  // namespace kiv::trust::inbound

namespace kiv::trust {
using inbound::InboundVerdict;
}  // namespace kiv::trust
