/*
 * Runs a pass over and over on a named thread, sleeping one period before each, the first
 * included, until the stop flag ends the loop.
 */
#include "base/os/periodic.h"

#include <utility>

namespace kiv::os {

Result<std::unique_ptr<Periodic>> Periodic::start(std::string name, Duration period, Pass pass) {
  std::unique_ptr<Periodic> periodic(new Periodic);
  // The flag lives on the heap, so this reference stays good when the pointer is returned.
  const StopFlag& stop = periodic->stop_;
  periodic->thread_ = KIV_TRY(Thread::start(std::move(name),
                                            [&stop, period, pass = std::move(pass)] mutable {
                                              while (stop.sleep(period)) pass();
                                            },
                                            {.stack_bytes = 64 << 10}));
  return periodic;
}

}  // namespace kiv::os
