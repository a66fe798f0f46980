// The verbs of `kiv api`. Each grammar stands beside its handler.
#pragma once

#include "app/cli/api/call.h"  // IWYU pragma: export

namespace kiv::cli::api {

// startup.cpp
Command seed_command();
Command listen_command();
Command bind_command();

// state.cpp
Command state_command();
Command echo_gate_command();

// polls.cpp
Command poll_command();
Command worker_poll_command();
Command io_events_command();

// workers.cpp
Command worker_start_command();
Command worker_stop_command();

}  // namespace kiv::cli::api
