#pragma once

#include "base/os/path.h"
#include "base/text/result.h"
#include "core/home/home.h"

namespace kiv::peer {

// An empty file, which the brain removes when it acts on it.
Path advertise_now_file(const Home& home);

// Asks the brain to advertise this node's endpoints at once, and not at its next round. For whoever
// has changed an endpoint's state; it needs no running daemon.
Result<> request_advertise_now(const Home& home);

}  // namespace kiv::peer
