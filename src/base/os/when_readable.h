// Threads that start once a descriptor is readable, such as the one that sees a child out.
#pragma once

#include <string>

#include "base/os/fd.h"
#include "base/os/thread.h"

namespace kiv::os {

// Starts `body` on a thread of its own once `fd` is readable, has hung up or is found closed.
// Until then it takes no thread: one thread of the process waits for every such descriptor. The
// descriptor must stay open until the body starts, as it does when the body holds its owner.
Result<> start_when_readable(FdRef fd, std::string name, Thread::Body body);

}  // namespace kiv::os
