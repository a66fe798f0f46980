// What lets peers recognise a machine that comes back under a new node key.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/home/home.h"

namespace kiv::home {

inline constexpr std::string_view system_machine_id_files[] = {"/etc/machine-id",
                                                               "/var/lib/dbus/machine-id"};

// 64 hexadecimal digits: a digest of the system's identifier, which itself is never published. On a
// system without one, a random value kept in the home stands in; none if that cannot be written.
std::optional<std::string> machine_id_hash(
    const Home& home, std::span<const std::string_view> system_files = system_machine_id_files);

}  // namespace kiv::home
