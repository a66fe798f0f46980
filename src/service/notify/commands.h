// An adapter may declare a command, its "notif" role, that shows a notification in its own way.
#pragma once

#include <cstddef>

#include "core/adapter/runtime.h"
#include "core/mail/notif_row.h"

namespace kiv::notify {

// Starts the command and does not wait for it.
adapter::RuntimeResult<os::Pid> spawn_notif_command(const adapter::ManifestRuntime& runtime,
                                                    const mail::NotifRow& row);

// Starts one for each shell adapter of which the endpoint owns a shell, and counts them. One that
// does not start gets a diagnostic line.
std::size_t render_via_shell_notif_templates(const Home& home, const PerchName& owner,
                                             const mail::NotifRow& row);

}  // namespace kiv::notify
