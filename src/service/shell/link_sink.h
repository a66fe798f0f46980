// The I/O bus sink "shell-link": every I/O event of an owner, mirrored to each of its shells that
// holds a link token, stamped under that shell's key.
#pragma once

#include "core/mail/io_bus.h"

namespace kiv::shell {

mail::IoSink shell_link_sink();

}  // namespace kiv::shell
