// The named changes to a status record. Each is one mutate_info, and fails as that does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/clock.h"
#include "core/home/info.h"
#include "core/home/perch.h"

namespace kiv::home {

// Where a setter takes an optional, none removes the member.
Result<> set_status(const Perch& perch, Status status);
Result<> set_resources(const Perch& perch, std::optional<std::string_view> description);
Result<> set_host_error(const Perch& perch, std::optional<std::string_view> error);
Result<> set_rest_state(const Perch& perch, RestState state,
                        std::optional<std::uint64_t> dormant_since_ms);
Result<> set_last_active(const Perch& perch, std::uint64_t at_ms);
Result<> set_control(const Perch& perch, Control control);
Result<> set_translation_fault(const Perch& perch, std::optional<std::string_view> fault);
// False removes the member.
Result<> set_input_backpressure(const Perch& perch, bool is_full);
// A viewer count of 0 removes the member.
Result<> set_seats(const Perch& perch, Seats seats);

// Counts the failures in a row, whatever their reasons, until it is called with none.
Result<> set_psyche_host_error(const Perch& perch, std::optional<std::string_view> reason,
                               const std::map<std::string, std::string>& slots,
                               const os::Clock& clock);
// Keeps the time at which this same role was first missed.
Result<> set_psyche_role_absent(const Perch& perch, std::optional<std::string_view> role,
                                const os::Clock& clock);

// Transitions that hold only for the session that the caller saw, so that a late caller cannot undo
// a newer one. Each says whether it applied.

// Makes the endpoint offline and suspended; with no session id, whichever session it has.
Result<bool> terminal_normalize(const Perch& perch, std::optional<std::string_view> session_id);
// The same for an online endpoint whose relay, `pid`, was found dead.
Result<bool> converge_dead_relay(const Perch& perch, std::string_view session_id, os::Pid pid);
// Takes an offline endpoint to unbound before a launch, and gives its session id.
Result<std::optional<std::string>> resume_unbound_stamp(const Perch& perch);
// Takes it back after the launch failed.
Result<bool> rollback_unbound_stamp(const Perch& perch, std::string_view session_id);

}  // namespace kiv::home
