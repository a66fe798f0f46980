// How this node answers the callers that no rule names: its own posture, for all surfaces or for
// one, and the fallback it keeps for each subnet. Only the engine room changes them.
#pragma once

#include <optional>
#include <string_view>

#include "base/text/result.h"
#include "core/home/home.h"
#include "core/trust/modes.h"

namespace kiv::trust {

enum class PostureFailureKind {
  access_unreadable,  // The access store could not be locked; nothing was written.
  access_unsaved,     // The change was made and could not be saved.
  subnet_unsaved,     // The access store holds the new fallback; the subnet store does not.
};

using PostureFailure = ErrorOf<PostureFailureKind>;

// Sets the posture of every surface that names none of its own.
Result<void, PostureFailure> set_node_posture(const Home& home, Mode mode);

// Sets one surface's posture, or takes it away when `mode` is none. False when it was so already,
// and then nothing is written.
Result<bool, PostureFailure> set_node_surface_posture(const Home& home, std::string_view surface,
                                                      std::optional<Mode> mode);

struct PostureRefresh {
  enum class Kind {
    no_subnet,         // This node is not a member.
    nothing_declared,  // The subnet declares no posture, and none was captured.
    current,           // The declaration is the one captured; `mode` is enforced.
    adopted,           // The declaration differed: `mode` is now captured and enforced.
  };
  Kind kind = Kind::no_subnet;
  Mode mode{};
  bool fallback_changed = false;  // For `current`: the access store had to catch up.
};

// Adopts what the subnet last declared as this node's fallback for it. The access store is
// changed first, and the subnet's record marked adopted only once that is saved.
Result<PostureRefresh, PostureFailure> refresh_subnet_posture(const Home& home,
                                                              std::string_view subnet);

}  // namespace kiv::trust
