// Work that runs on another thread while its caller goes on, and that the caller waits for before
// it answers: for two slow steps that do not depend on each other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "base/os/output.h"
#include "base/os/thread.h"

namespace kiv::os {

// Starts `job` on another thread, or runs it at once when no thread can be had. The destructor
// waits for it: declare it after whatever the job uses. A job that no thread has begun by the
// time the caller waits for it is run by the caller then, on its stack and with its thread-locals,
// which would otherwise wait for a thread to wake and run it whole. A thread that has run a job
// waits a while for the next instead of ending, as many as run jobs at once.
//
// Whoever runs it, the job writes to standard error where its caller did when it was begun, as each
// line is written: a caller's ErrorCapture then takes lines from two threads at once.
class Beside {
 public:
  explicit Beside(Thread::Body job);
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  // Reports what the job threw that wait() did not throw on.
  ~Beside();

  // Returns once the job has ended, and throws on what it threw.
  void wait();

 private:
  struct Ended {
    Thread::Body job;
    ErrorCapture* lines = ErrorCapture::current();
    std::atomic<bool> begun = false;  // By whichever thread runs it: only one does.
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::exception_ptr thrown;
  };

  // Runs the job unless another thread has begun it.
  static void run_unless_begun(Ended& ended);

  std::shared_ptr<Ended> ended_;
};

}  // namespace kiv::os
