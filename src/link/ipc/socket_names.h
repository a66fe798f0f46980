// The daemon's sockets, in the abstract namespace, which needs nothing removed after a crash.
// Abstract names have no permissions, and any account may bind one first, so each daemon names its
// sockets with a random tag of its own: no other account can know the next names in advance. The
// daemon writes the tag to `daemon.tag` in the home, open to its owner alone, once all its sockets
// are bound, and every other process reads that file for each name that it makes. Without the file
// the tag is a hash of the home's path, which is how a daemon of an older release named them.
#pragma once

#include <string>

#include "base/text/result.h"
#include "core/home/home.h"

namespace kiv::ipc {

enum class SocketRole { seed, broker, drive, digest, tunnel, service };

// "kiv-daemon-<role>-<tag>.sock", with the tag of the home's daemon: this process's own if it is
// that daemon, else the one in daemon.tag, else the hashed one. Read afresh on every call, so that
// a client waiting for a daemon to come up sees the new daemon's names once it has written them.
// Every name of a daemon's socket is made here.
std::string socket_name(const Home& home, SocketRole role);

std::string seed_socket_name(const Home& home);
std::string broker_socket_name(const Home& home);
std::string drive_socket_name(const Home& home);
std::string digest_socket_name(const Home& home);
std::string tunnel_socket_name(const Home& home);
std::string service_socket_name(const Home& home);

// Held by a daemon that was started through a link, as long as it runs, and named by the path that
// it was started through: "kiv-daemon-through-<hash of the path>.sock". Where no process holds the
// name of a path, no daemon of this network namespace was started through it. Another account may
// hold one too: it only tells where to look further.
std::string through_socket_name(const Path& through);

// 16 hexadecimal digits of a hash of the home's path. Doubled and trailing slashes and "/./" do
// not change it; ".." and links do.
std::string hashed_tag(const Home& home);

Path socket_tag_path(const Home& home);

// For the daemon, before it binds a socket: a fresh random tag, which this process uses for the
// home's names from then on.
void adopt_fresh_tag(const Home& home);
// Once all its sockets are bound: writes this process's tag to daemon.tag, replacing it at once.
Result<> publish_tag(const Home& home);
// At the daemon's end: removes daemon.tag if it still holds this process's tag.
void withdraw_tag(const Home& home);

}  // namespace kiv::ipc
