// ROSTER_WAIT lines on standard error, which show where a slow endpoint listing spends its time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/os/clock.h"
#include "base/text/result.h"

namespace kiv::home {

// Switches tracing for the calling thread until the end of the scope. It starts off in each thread.
class [[nodiscard]] RosterTraceScope {
 public:
  explicit RosterTraceScope(bool on);
  RosterTraceScope(const RosterTraceScope&) = delete;
  RosterTraceScope& operator=(const RosterTraceScope&) = delete;
  ~RosterTraceScope();

  static bool enabled();

 private:
  bool before_;
};

// One stage that may block. It reports its start, and its end even if nobody calls finish. When
// tracing is off at its start it prints and formats nothing.
class [[nodiscard]] RosterWait {
 public:
  // `budget` names what bounds the wait, or is "none".
  RosterWait(std::string_view stage, std::string_view budget);
  RosterWait(const RosterWait&) = delete;
  RosterWait& operator=(const RosterWait&) = delete;
  ~RosterWait();

  template <class... Args>
  void progress(fmt::format_string<Args...> event, Args&&... args) const {
    if (trace_) print(fmt::format(event, std::forward<Args>(args)...));
  }

  template <class... Args>
  void finish(fmt::format_string<Args...> event, Args&&... args) {
    finished_ = true;
    progress(event, std::forward<Args>(args)...);
  }

 private:
  struct Trace {
    std::string stage;
    std::string budget;
    os::Instant started;
  };

  void print(std::string_view event) const;

  std::optional<Trace> trace_;
  bool finished_ = false;
};

}  // namespace kiv::home
