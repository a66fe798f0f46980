// The live loop of an attachment: keys and sizes one way, the session's output the other. It is one
// thread that sleeps on the keyboard, the window and the connection together.
#pragma once

#include "app/attach/advisory.h"
#include "app/attach/console.h"
#include "app/attach/ending.h"
#include "app/attach/establish.h"

namespace kiv::attach {

// Runs until the stream, the connection or the user ends it. A viewer sends neither keys nor sizes.
Result<PumpEnd> pump(const Home& home, Established& link, AttachIntent intent, Console& console,
                     ClientAdvisory& advisory);

}  // namespace kiv::attach
