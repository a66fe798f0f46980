// What the broker knows of the brain, and how a client's wish for a new one reaches its supervisor.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "link/ipc/control_messages.h"

namespace kiv::broker {

// For any number of threads, before or while the broker serves.
class Coordinator {
 public:
  // For the supervisor.

  // The generation of the brain that runs now, or none between two.
  void set_supervised_generation(std::optional<std::uint64_t> generation);
  // It is called on a connection's thread, and only passes the wish on.
  void on_restart_request(std::function<void()> restart);

  // For the handlers.

  // False when there is no supervisor to honor it.
  bool request_restart() const;
  // Only the supervised brain is believed.
  bool announce(const ipc::CoordinatorImageAnnounce& image);
  // None until the brain that runs now has announced it.
  std::optional<std::string> version() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> supervised_generation_;
  std::function<void()> restart_;
  std::optional<ipc::CoordinatorImageAnnounce> image_;
};

}  // namespace kiv::broker
