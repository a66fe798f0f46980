/*
 * Edits an endpoint's status record through mutate_info: each function passes a lambda that
 * changes the InfoJson in place, and what the lambda returns comes back in the Result. Plain
 * setters overwrite a member whatever the record holds. The transitions further down test the
 * record inside the same lambda that changes it, so the test and the change see one state.
 * resume_unbound_stamp and rollback_unbound_stamp form a pair: the session id that the first
 * returns is what the second must be given to match.
 */
#include "core/home/info_updates.h"

#include "base/text/timefmt.h"

namespace kiv::home {
namespace {

// Reaches only direct members of InfoJson, since a member pointer cannot name a nested one such as
// faults.host_error; setters of those pass their own lambda. The value's type is deduced apart
// from the member's, so it need only be assignable to it.
template <class Member, class Value>
Result<> set(const Perch& perch, Member InfoJson::* member, const Value& value) {
  return mutate_info(perch, [&](InfoJson& info) { info.*member = value; });
}

// None in place of 0 or false.
template <class T>
std::optional<T> unless_zero(T value) {
  return value ? std::optional(value) : std::nullopt;
}

// Shared by both ways to an ended session. The dormancy time is cleared too, so that none from an
// earlier rest stays beside the suspended state.
void stamp_terminal(InfoJson& info) {
  info.status = Status::offline;
  info.rest.state = RestState::suspended;
  info.rest.dormant_since_ms.reset();
}

}  // namespace

Result<> set_status(const Perch& perch, Status status) {
  return set(perch, &InfoJson::status, status);
}

Result<> set_resources(const Perch& perch, std::optional<std::string_view> description) {
  return set(perch, &InfoJson::resources, description);
}

Result<> set_host_error(const Perch& perch, std::optional<std::string_view> error) {
  return mutate_info(perch, [&](InfoJson& info) { info.faults.host_error = error; });
}

Result<> set_rest_state(const Perch& perch, RestState state,
                        std::optional<std::uint64_t> dormant_since_ms) {
  return mutate_info(perch, [&](InfoJson& info) {
    info.rest.state = state;
    info.rest.dormant_since_ms = dormant_since_ms;
  });
}

Result<> set_last_active(const Perch& perch, std::uint64_t at_ms) {
  return set(perch, &InfoJson::last_active_ms, at_ms);
}

Result<> set_control(const Perch& perch, Control control) {
  return mutate_info(perch, [&](InfoJson& info) { info.hosting.control = control; });
}

Result<> set_translation_fault(const Perch& perch, std::optional<std::string_view> fault) {
  return mutate_info(perch, [&](InfoJson& info) { info.hosting.translation_fault = fault; });
}

Result<> set_input_backpressure(const Perch& perch, bool is_full) {
  return mutate_info(
      perch, [&](InfoJson& info) { info.hosting.input_backpressure = unless_zero(is_full); });
}

Result<> set_seats(const Perch& perch, Seats seats) {
  // An empty count compares unequal to 0 and stays empty. `seats` is a copy, so the caller's own
  // is untouched.
  if (seats.viewer_count == 0) seats.viewer_count.reset();
  return set(perch, &InfoJson::seats, seats);
}

Result<> set_psyche_host_error(const Perch& perch, std::optional<std::string_view> reason,
                               const std::map<std::string, std::string>& slots,
                               const os::Clock& clock) {
  return mutate_info(perch, [&](InfoJson& info) {
    auto& error = info.faults.psyche_host_error;
    if (!reason) return error.reset();
    // Read before the assignment below replaces the whole entry. Failures in a row give 1, 2, 3;
    // after a call with no reason the next gives 1 again. At UINT32_MAX the count stays there, as
    // adding 1 would wrap it to 0.
    const std::uint32_t before = error ? error->attempts : 0;
    error = {.reason = std::string(*reason),
             .ts = text::rfc3339_utc(clock.now_secs()),
             .attempts = before == UINT32_MAX ? before : before + 1,
             .slots = slots};
  });
}

Result<> set_psyche_role_absent(const Perch& perch, std::optional<std::string_view> role,
                                const os::Clock& clock) {
  return mutate_info(perch, [&](InfoJson& info) {
    auto& absent = info.faults.psyche_role_absent;
    if (!role) return absent.reset();
    // Returns before the time is overwritten: role "a" missed at 10 and again at 20 keeps 10,
    // while "b" at 30 replaces both role and time.
    if (absent && absent->role == *role) return;
    absent = {std::string(*role), text::rfc3339_utc(clock.now_secs())};
  });
}

Result<bool> terminal_normalize(const Perch& perch, std::optional<std::string_view> session_id) {
  return mutate_info(perch, [&](InfoJson& info) {
    const bool applies = !session_id || info.session_id == *session_id;
    if (applies) stamp_terminal(info);
    return applies;
  });
}

Result<bool> converge_dead_relay(const Perch& perch, std::string_view session_id, os::Pid pid) {
  return mutate_info(perch, [&](InfoJson& info) {
    // All three must hold: a record that has moved to another session or relay process, or is no
    // longer online, is left as it is.
    const bool applies =
        info.session_id == session_id && info.numeric_pid() == pid && info.status == Status::online;
    if (applies) stamp_terminal(info);
    return applies;
  });
}

Result<std::optional<std::string>> resume_unbound_stamp(const Perch& perch) {
  return mutate_info(perch, [](InfoJson& info) -> std::optional<std::string> {
    // An endpoint in any other status is left unchanged and gives none. Only the status changes
    // below, so a rollback has nothing else to restore.
    if (info.status != Status::offline) return std::nullopt;
    info.status = Status::unbound;
    return info.session_id;
  });
}

Result<bool> rollback_unbound_stamp(const Perch& perch, std::string_view session_id) {
  return mutate_info(perch, [&](InfoJson& info) {
    // If the status has moved on from unbound, or the session is another, the late rollback
    // changes nothing and gives false.
    const bool applies = info.status == Status::unbound && info.session_id == session_id;
    if (applies) info.status = Status::offline;
    return applies;
  });
}

}  // namespace kiv::home
