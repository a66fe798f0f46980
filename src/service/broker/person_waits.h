// What tells of the messages that wait for the line that a person has begun in a session: the
// daemon's log, once for each message, and a marker in the endpoint's perch for whoever looks at
// the endpoint (`kiv endpoint`), there while a message waits so.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/home/perch.h"

namespace kiv::broker {

// For any number of threads.
class PersonWaits {
 public:
  PersonWaits(std::string endpoint, std::optional<home::Perch> perch)
      : endpoint_(std::move(endpoint)), perch_(std::move(perch)) {}

  // The message waits for the person's line: it has the session's turn, or waits in the spool
  // behind the one that has it. The log tells of each message once, whichever it does, and
  // however often it is offered meanwhile.
  void tell(std::string_view envelope);

  // The message that has the session's turn waits for the person's line from one to the other.
  void begin() const;
  void end() const;

 private:
  const std::string endpoint_;
  const std::optional<home::Perch> perch_;
  std::mutex mutex_;
  std::deque<std::string> told_;  // The last few messages' ids.
};

}  // namespace kiv::broker
