// The directory that a service shares with its supervisor, and knows as $KIV_SERVICE_DIR.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"

namespace kiv::supervisor {

class ServiceDir {
 public:
  ServiceDir(const Home& home, std::string_view option) : path_(home.resolve_service_dir(option)) {}

  const Path& path() const { return path_; }
  // Which process the service is: see pid_record.h.
  Path pid_file() const { return path_ / "service.pid"; }
  // Both outputs of the current run.
  Path capture_file() const { return path_ / "startup.capture"; }
  // A service that finds this file is expected to exit.
  Path stop_marker() const { return path_ / "stop-requested"; }

  // The last 4 KiB of the capture, trimmed. None when that leaves nothing.
  std::optional<std::string> capture_tail() const;
  // The first line of "status-advisory", which the service may write. None when it is blank.
  std::optional<std::string> advisory() const;

 private:
  Path path_;
};

}  // namespace kiv::supervisor
