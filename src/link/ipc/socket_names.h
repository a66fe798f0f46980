// The daemon's sockets, in the abstract namespace. Their names follow from the state home alone, so
// nothing needs looking up and the daemons of two homes never meet.
#pragma once

#include <string>

#include "core/home/home.h"

namespace kiv::ipc {

// 16 hexadecimal digits. Doubled and trailing slashes and "/./" in the home's path do not change
// it; ".." and links do.
std::string home_tag(const Home& home);

// "kiv-daemon-<role>-<tag>.sock"
std::string seed_socket_name(const Home& home);
std::string broker_socket_name(const Home& home);
std::string drive_socket_name(const Home& home);
std::string digest_socket_name(const Home& home);
std::string tunnel_socket_name(const Home& home);
std::string service_socket_name(const Home& home);

}  // namespace kiv::ipc
