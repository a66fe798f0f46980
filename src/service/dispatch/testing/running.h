// The dispatch loop on a thread of its own, for as long as the object lives.
#pragma once

#include <string>

#include "base/os/testing/results.h"
#include "base/os/thread.h"
#include "service/dispatch/dispatcher.h"

namespace kiv::dispatch::testing {

class Running {
 public:
  Running(const std::string& socket_name, FamilyTable families)
      : loop_(os::testing::must(os::Thread::start(
            "dispatcher", [=, this] { run_dispatch_loop(socket_name, families, stop_); }))) {}
  ~Running() { stop_.stop(); }

 private:
  os::StopFlag stop_;
  os::Thread loop_;
};

}  // namespace kiv::dispatch::testing
