// A pass that a process makes now and then, for as long as it keeps it.
#pragma once

#include <memory>
#include <string>

#include "base/os/clock.h"
#include "base/os/stop_flag.h"
#include "base/os/thread.h"
#include "base/text/result.h"

namespace kiv::os {

// Makes its pass every period, on a thread of its own, until it is destroyed.
class Periodic {
 public:
  using Pass = std::move_only_function<void()>;

  static Result<std::unique_ptr<Periodic>> start(std::string name, Duration period, Pass pass);

  // Ends the thread at once, whatever is left of its period.
  ~Periodic() { stop_.stop(); }

  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

 private:
  Periodic() = default;

  StopFlag stop_;
  Thread thread_;  // Joined before stop_ goes.
};

}  // namespace kiv::os
