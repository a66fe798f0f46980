// Connects the user's terminal to an endpoint's session, on this node or on another.
#pragma once

#include <optional>
#include <string>

#include "base/text/result.h"
#include "core/home/home.h"
#include "core/peer/attach_intent.h"

namespace kiv::attach {

using peer::AttachIntent;

struct AttachRequest {
  std::string target;  // An endpoint's address, as the user gave it.
  AttachIntent intent = AttachIntent::control;
  // For a caller that has just probed the session, or started it.
  bool skip_probe = false;
  std::optional<std::string> code;  // Brings the engine room up.
};

enum class AttachFail {
  nothing_to_attach,  // The text says why, and what to do instead; it is shown as it is.
  failed,             // Shown as "RC_FAIL:<target>: <text>".
};

// Returns when the attachment is over, with the terminal as it was and one closing line written.
// Both failures exit 1, so that a script can tell that nothing was attached. So does a link that
// reconnecting did not bring back, whose keys may have been lost with it: that is `failed`.
Result<void, ErrorOf<AttachFail>> run_attach_inner(const Home& home, const AttachRequest& request);

}  // namespace kiv::attach
