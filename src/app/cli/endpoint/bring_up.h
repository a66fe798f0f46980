// Bringing an endpoint up, for every verb that does: start, resume, go and the picker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"
#include "core/peer/attach_intent.h"

namespace kiv::cli {

struct BringUp {
  std::string id;
  std::string adapter;
  std::optional<std::string> resume;  // The session; a fresh one when there is none.
  std::optional<std::string> cwd;
  std::optional<peer::AttachIntent> attach;  // None leaves the session running unattended.
  std::optional<std::string> subnet;         // The anchor, for an endpoint that is yet to be made.
};

// Makes the endpoint if need be, starts the daemon, launches the session and attaches to it. Says
// how that went and gives the exit status.
int cmd_endpoint_run(const Home& home, const BringUp& request);

// None, having said why, when it cannot be decided: the exit status is then 2.
std::optional<std::string> decide_adapter(const Home& home, const EndpointId& id,
                                          std::optional<std::string> preferred);

// The same for a --cwd that names no directory.
std::optional<std::string> checked_folder(const EndpointId& id, std::string_view typed);

}  // namespace kiv::cli
