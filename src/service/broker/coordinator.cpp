#include "service/broker/coordinator.h"

namespace kiv::broker {

void Coordinator::set_supervised_generation(std::optional<std::uint64_t> generation) {
  const std::lock_guard lock(mutex_);
  supervised_generation_ = generation;
}

void Coordinator::on_restart_request(std::function<void()> restart) {
  const std::lock_guard lock(mutex_);
  restart_ = std::move(restart);
}

bool Coordinator::request_restart() const {
  std::unique_lock lock(mutex_);
  const std::function<void()> restart = restart_;
  lock.unlock();
  if (!restart) return false;
  restart();
  return true;
}

bool Coordinator::announce(const ipc::CoordinatorImageAnnounce& image) {
  const std::lock_guard lock(mutex_);
  if (image.generation != supervised_generation_) return false;
  image_ = image;
  return true;
}

std::optional<std::string> Coordinator::version() const {
  const std::lock_guard lock(mutex_);
  if (!image_ || image_->generation != supervised_generation_) return std::nullopt;
  return image_->version;
}

}  // namespace kiv::broker
