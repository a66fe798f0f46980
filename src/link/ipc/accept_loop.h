// How every local socket is served: a thread for each connection serves it, and waits a while for
// the next one once it is done. One of those that wait accepts the next connection itself; while
// none does, or while it serves, the process's one waiting thread accepts (os/when_readable.h) and
// hands the connection on.
#pragma once

#include <functional>
#include <string>

#include "base/os/socket.h"
#include "base/os/stop_flag.h"

namespace kiv::ipc {

// Hands each connection to a copy of `serve`, on a detached thread called `name`: one that has
// served a connection and waits for another, or else a new one. A connection that lasts keeps its
// thread. Those threads outlive the loop, so `serve` must own what it uses, and must leave nothing
// in the thread (its variables of thread storage) for the next connection.
//
// It returns once stopped, and fails only if it cannot begin. A shortage of descriptors or threads
// is logged and waited out. The calling thread only waits for the stop.
Result<> accept_loop(const os::Listener& listener, const os::StopFlag& stop,
                     const std::string& name, const std::function<void(os::Socket)>& serve);

// The same, but it returns at once, and serves for as long as the process lives.
Result<> accept_for_good(os::Listener listener, const std::string& name,
                         const std::function<void(os::Socket)>& serve);

// The same, until `stop`, which must outlive the listener. The listener must outlive the stop.
Result<> accept_until(const os::Listener& listener, const os::StopFlag& stop,
                      const std::string& name, const std::function<void(os::Socket)>& serve);

}  // namespace kiv::ipc
