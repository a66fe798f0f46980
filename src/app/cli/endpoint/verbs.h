// The verbs of `kiv endpoint`. Each grammar stands beside its handler.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "app/cli/family.h"
#include "app/cli/message_io.h"

namespace kiv::cli {

// bring_up.cpp
Command endpoint_create_command();
// start.cpp
Command endpoint_start_command();
Command endpoint_resume_command();
Command endpoint_auto_start_command();
// fork.cpp
Command endpoint_fork_command();
// rest.cpp
Command endpoint_suspend_command();
Command endpoint_wake_command();
Command endpoint_shutdown_command();
// stop.cpp
Command endpoint_stop_command();
// rename.cpp
Command endpoint_rename_command();
// gc.cpp
Command endpoint_gc_command();
// purge.cpp
Command endpoint_purge_command();
// engine_room.cpp
Command endpoint_engine_room_command();
// digest.cpp
Command endpoint_digest_command();
// describe.cpp
Command endpoint_description_command();
Command endpoint_role_command();
Command endpoint_trust_warning_command();
Command endpoint_monic_command();

// A handler's last word, with the markup of help texts. Gives back the exit status.
template <class... Args>
[[nodiscard]] int advise(int status, fmt::format_string<Args...> line, Args&&... args) {
  guidance_line(fmt::format(line, std::forward<Args>(args)...));
  return status;
}

}  // namespace kiv::cli
