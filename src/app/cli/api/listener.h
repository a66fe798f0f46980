// The life of `kiv api listen` once it is bound: each message goes to standard output, and is noted
// in the endpoint's digest and I/O events. Both functions give the exit status.
#pragma once

#include "base/os/this_process.h"
#include "core/mail/relay.h"

namespace kiv::cli::api {

// The backlog, and one message more if it comes at once.
int relay_once(const Home& home, const EndpointId& id, mail::Relay relay);

// The perch is held in this process's name, so the process must not outlive the harness.
int relay_until_orphaned(const Home& home, const EndpointId& id, mail::Relay relay, os::Pid anchor);

}  // namespace kiv::cli::api
