// Connects the user's terminal to an endpoint's session, on this node or on another.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
  // Asked, once the terminal is the user's again, when the session's node says that another holds
  // its controls, with that one as the user should read it: yes attaches again, taking them over.
  std::function<bool(std::string_view holder)> confirm_take;
};

enum class AttachFail {
  nothing_to_attach,  // The text says why, and what to do instead; it is shown as it is.
  failed,             // Shown as "RC_FAIL:<target>: <text>".
  declined,           // Asked to take the controls over, the user said no. The text is empty.
};

// Returns when the attachment is over, with the terminal as it was and one closing line written.
// Both failures exit 1, so that a script can tell that nothing was attached. So does a link that
// reconnecting did not bring back, whose keys may have been lost with it: that is `failed`.
Result<void, ErrorOf<AttachFail>> run_attach_inner(const Home& home, const AttachRequest& request);

}  // namespace kiv::attach
