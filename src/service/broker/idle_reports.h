// The program's idle reports, as one who types into its session waits for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/os/clock.h"
#include "base/os/folder_watch.h"
#include "base/os/path.h"
#include "base/os/process_identity.h"
#include "core/home/perch.h"

namespace kiv::broker {

// The program's idle reports from when it is made on: each writes the idle marker, whether it was
// there or not. Where the perch's folder cannot be watched, the marker's time is looked at every
// few milliseconds instead. Those that answer a key (`answering`) are the reports made once it
// was typed: one that was on its way already lands after the key all the same, as a loaded shell's
// report of the prompt before does, and says nothing of what the program made of the key.
class IdleReports {
 public:
  enum class Made { any, after_now };

  explicit IdleReports(const home::Perch& perch, Made made = Made::any);

  // From now on only reports made from now on count, for a key about to be typed again.
  void answering();

  // Until the program has made a report since, and is idle by it, which gives true; or `until`.
  bool await(os::Deadline until);

 private:
  std::optional<std::uint64_t> written() const;
  bool reported();
  bool answers() const;

  const home::Perch perch_;
  const Path marker_;
  const std::string name_;
  std::optional<os::FolderWatch> watch_;
  std::optional<std::uint64_t> written_;  // The marker's time as the watch began.
  bool seen_ = false;
  std::optional<os::SinceBoot> made_from_;
};

}  // namespace kiv::broker
