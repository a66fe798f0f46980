// Brings up an agent program, as its adapter's manifest describes it, in a session of the broker.
// This is a client of the broker: any process may call it, and any thread. Nothing is retried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/os/clock.h"
#include "base/os/path.h"
#include "core/adapter/manifest.h"
#include "core/protocol/ids.h"
#include "link/ipc/session_messages.h"

namespace kiv::hosting {

// The id that a launch carries until the agent program reports its own: 16 hexadecimal digits.
std::string mint_session_id();
bool is_provisional_session_id(std::string_view text);

struct HarnessLaunch {
  PerchName endpoint;
  std::string adapter;  // With its profile, if it has one.
  std::string session_id;
  const adapter::Manifest& manifest;
  std::optional<std::string> cwd;
  bool resume = false;  // Prefers [session.resume] to [session.self].
  std::optional<Path> adapter_dir;
  std::optional<std::string> node_label;
  // That of the terminal about to attach, where there is one: a program that starts at another
  // size draws its first screen twice, once before and once after the attachment resizes it.
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// The request that a launch sends.
Result<ipc::SpawnReq> prepare_harness_spawn(const HarnessLaunch& launch);

// Neither of these two controls the session that it launches: each gives its seat up before it
// returns, and the caller attaches, if at all, on a connection of its own.

// Whether a launch writes its phases on standard error: into the daemon's log for the daemon and
// the brain, and not to the terminal of a person who resumes an endpoint.
enum class LaunchPhases { reported, quiet };

// Gives the endpoint's live session if it has one.
Result<ipc::Spawned> launch_harness_brokered_in(std::string_view broker_socket,
                                                const HarnessLaunch& launch,
                                                LaunchPhases phases = LaunchPhases::reported);

// Never resumes, reports nothing, and takes a live session for a conflict.
Result<std::variant<ipc::Spawned, ipc::SpawnConflict>> launch_harness_brokered_fresh_in(
    std::string_view broker_socket, HarnessLaunch launch);

// Writes one ER_LAUNCH_PHASE line.
void launch_phase(std::string_view endpoint, os::Instant started, std::string_view phase,
                  std::string_view detail = {});

// The translation program of the adapter in that directory. None also when its manifest is bad.
std::optional<std::vector<std::string>> read_translation_command(const Path& adapter_dir);

}  // namespace kiv::hosting
