#include "service/broker/delivery_bytes.h"

#include <algorithm>

#include "base/text/trim.h"

namespace kiv::broker {
namespace {

constexpr std::string_view white_space = " \t\n\f\r";

bool holds(const std::vector<ByteArray<32>>& digests, const ByteArray<32>& digest) {
  return std::ranges::binary_search(digests, digest);
}

void insert(std::vector<ByteArray<32>>& digests, const ByteArray<32>& digest) {
  const auto at = std::ranges::lower_bound(digests, digest);
  if (at == digests.end() || *at != digest) digests.insert(at, digest);
}

}  // namespace

void DeliveryAccumulator::add(std::string_view bytes) {
  hash_all_.update(bytes);
  wrote_any_ |= !bytes.empty();

  if (!wrote_text_) bytes = text::trim_start(bytes, white_space);
  const std::string_view solid = text::trim_end(bytes, white_space);
  if (!solid.empty()) {
    hash_trim_.update(held_space_).update(solid);
    held_space_.clear();
    wrote_text_ = true;
  }
  held_space_ += bytes.substr(solid.size());
}

std::optional<DeliveryAccumulator::Digests> DeliveryAccumulator::digests() const {
  if (failed_ || !wrote_any_) return std::nullopt;
  return Digests{hash_all_.digest_so_far(), hash_trim_.digest_so_far()};
}

void DeliveryBytes::write_through(const InputRecord& record,
                                  const std::function<bool(std::string_view)>& write) {
  if (!record.delivery) {
    write(record.bytes);
    return;
  }
  std::unique_lock lock(mutex_);
  write_in_progress_ = true;
  lock.unlock();

  const bool written = write(record.bytes);
  if (!written) record.delivery->abandon();
  if (record.piece != Piece::key) {
    record.delivery->add(std::string_view(record.bytes).substr(record.text_from, record.text_size));
  }
  const auto digests =
      record.piece == Piece::final_text ? record.delivery->digests() : std::nullopt;

  lock.lock();
  if (digests) remember(*digests);
  write_unproven_ |= !written;
  write_in_progress_ = false;
}

void DeliveryBytes::remember(const DeliveryAccumulator::Digests& digests) {
  if (exact_.size() < capacity_) {
    insert(exact_, digests.exact);
    insert(trimmed_, digests.trimmed);
  } else if (!holds(exact_, digests.exact)) {
    capacity_exceeded_ = true;
  }
}

// A text that matches exactly also matches trimmed, so `exact_` serves only to count deliveries.
bool DeliveryBytes::matches(std::string_view payload) const {
  const auto digest = crypto::sha256(text::trim(payload, white_space));
  const std::lock_guard lock(mutex_);
  return holds(trimmed_, digest);
}

std::optional<std::string_view> DeliveryBytes::unavailable_reason() const {
  const std::lock_guard lock(mutex_);
  if (write_unproven_) return "delivery-write-unproven";
  if (write_in_progress_) return "delivery-write-in-progress";
  if (capacity_exceeded_) return "delivery-evidence-capacity";
  return std::nullopt;
}

}  // namespace kiv::broker
