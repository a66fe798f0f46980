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

// psyche.cpp
Command psyche_download_command();
Command shutdown_command();

// workers.cpp
Command worker_start_command();
Command worker_stop_command();

// session.cpp
Command boundary_command();
Command session_end_command();

// reports.cpp
Command presence_command();
Command history_log_command();
Command digest_entry_command();

// shell_link.cpp
Command bind_shell_command();
Command emit_command();
Command drive_poll_command();
Command tunnel_command();
Command owner_shutdown_command();
// `poll --link`: the drain of a shell's own spool.
int run_poll_shell(const Invocation& call);
// With --link, or a link token in the environment that is the named instance's, or with one
// and no endpoint of that name.
bool polls_as_shell(const Invocation& call);

// queries.cpp
Command driven_by_command();
Command endpoint_info_command();
Command capability_command();
Command hint_command();

// now_signal.cpp
Command now_signal_command();

// seal.cpp
Command seal_command();

// engine_room.cpp
Command empower_command();
Command access_refresh_command();
Command access_node_mode_command();
Command access_node_surface_mode_command();

}  // namespace kiv::cli::api
