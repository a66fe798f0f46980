// Whether an endpoint is up. Every answer is read afresh, and none fails.
#pragma once

#include <cstdint>
#include <optional>

#include "base/os/this_process.h"
#include "core/home/home.h"
#include "core/home/info.h"
#include "core/home/perch.h"

namespace kiv::home {

// The record's status decides, and without one its pid. A damaged record is not alive, but an
// absent one is, since the perch may be in the making: test first that the perch exists.
bool is_perch_alive(const Perch& perch);

bool is_perch_unbound(const Perch& perch);
// The same two, of a record already read.
bool is_alive(const InfoJson& info);
bool is_unbound(const InfoJson& info);
// Whether the endpoint is unbound and no session has bound it since it was made: its record knows
// no session and names no binder or relay, as every bind does. Such an endpoint has no harness to
// lose; its first session is still to come.
bool awaits_first_session(const InfoJson& info);

// Whether the endpoint is dormant or suspended, so that its deferred messages stay in the spool.
bool deferred_held(const Perch& perch);

enum class RelayLiveness { alive, dead, unknown };

// Dead also when the pid has passed to a process with another start time.
RelayLiveness relay_liveness(std::optional<os::Pid> pid, std::optional<std::uint64_t> started_at);

// Whether a row of the address registry, which `pid` holds, still stands for a live endpoint.
bool is_registry_entry_alive(const Home& home, const PerchName& id, os::Pid pid);

}  // namespace kiv::home
