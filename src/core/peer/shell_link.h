// Asks a node to act on one of its shells. A request that its gate refuses gets no reply.
#pragma once

#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "core/peer/one_of.h"

namespace kiv::peer {

namespace shell_link_outcome {
inline constexpr char ok[] = "ok";
inline constexpr char no_shell[] = "no_shell";
inline constexpr char needs_approval[] = "needs_approval";
inline constexpr char fail[] = "fail";
}  // namespace shell_link_outcome

struct ShellLinkKinds {
  struct Request {
    std::string owner;      // The endpoint whose shell it is.
    std::string shell_ref;  // The shell's id or alias.
    std::string action;     // "cmd", "drive" or "relink"
    std::vector<std::string> args;
    std::string op_id;
  };
  struct Reply {
    std::string outcome;
    std::string detail;  // A line for the user.
  };

  using Variant = std::variant<Request, Reply>;
};
using ShellLinkRecord = OneOf<ShellLinkKinds>;

const json::Tagged<ShellLinkRecord>& shape_of(json::For<ShellLinkRecord>);

}  // namespace kiv::peer
