#include "service/broker/delivery_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "base/os/file.h"
#include "base/text/trim.h"

namespace kiv::broker {
namespace {

constexpr std::string_view white_space = " \t\n\f\r";
constexpr std::size_t digest_size = 32;
constexpr std::size_t digests_a_read = 256;

// A file that no other process can find, gone with its descriptor; one with a name, removed at
// once, where the file system has no unnamed files.
Result<os::Fd> open_unnamed(const Path& folder) {
  if (auto file = os::open_file(folder, O_TMPFILE | O_RDWR, 0600)) return file;
  static std::atomic<std::uint64_t> count = 0;
  const Path path = folder / fmt::format(".delivered.{}-{}", ::getpid(), count++);
  os::Fd file = KIV_TRY(os::open_file(path, O_RDWR | O_CREAT | O_EXCL, 0600));
  KIV_TRY(os::remove_file(path));
  return file;
}

}  // namespace

void DeliveryAccumulator::add(std::string_view bytes) {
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

std::optional<ByteArray<32>> DeliveryAccumulator::digest() const {
  if (failed_ || !wrote_any_) return std::nullopt;
  return hash_trim_.digest_so_far();
}

DeliveryBytes::DeliveryBytes(std::optional<Path> folder, std::size_t capacity, std::size_t window)
    : folder_(std::move(folder)),
      capacity_(capacity),
      window_bound_(std::max<std::size_t>(window, 1)) {}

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
  const auto digest = record.piece == Piece::final_text ? record.delivery->digest() : std::nullopt;

  lock.lock();
  if (digest) remember(*digest);
  write_unproven_ |= !written;
  write_in_progress_ = false;
}

// Deliveries whose texts differ only in the white space around them are one: a report of either
// matches both.
void DeliveryBytes::remember(const Digest& digest) {
  if (capacity_exceeded_) return;  // Nothing more is kept.
  const auto at = std::ranges::lower_bound(window_, digest);
  if (at != window_.end() && *at == digest) return;
  if (window_.size() < window_bound_ && on_file_ + window_.size() < capacity_) {
    window_.insert(at, digest);
  } else if (!spill() || (on_file_ == capacity_ && !on_file(digest))) {
    capacity_exceeded_ = true;
  } else if (on_file_ < capacity_) {
    window_.push_back(digest);
  }
}

// Moves the window to the end of the file, less what the file holds already, so that the file's
// digests stay distinct and count the deliveries. False, with the window kept, when the file
// cannot take them.
bool DeliveryBytes::spill() {
  if (!folder_) return false;
  if (!file_) {
    auto opened = open_unnamed(*folder_);
    if (!opened) return false;
    file_ = std::move(*opened);
  }
  // Those that the file holds already are dropped, and the rest written from where they lie.
  std::vector<bool> repeated(window_.size());
  const bool read = scan_file([&](const Digest& on_file) {
    const auto at = std::ranges::lower_bound(window_, on_file);
    if (at != window_.end() && *at == on_file) repeated[at - window_.begin()] = true;
    return true;
  });
  if (!read) return false;
  std::size_t kept = 0;
  for (std::size_t each = 0; each < window_.size(); ++each) {
    if (!repeated[each]) window_[kept++] = window_[each];
  }
  window_.resize(kept);
  const std::string_view bytes(reinterpret_cast<const char*>(window_.data()),
                               window_.size() * digest_size);
  if (!os::write_at(file_, on_file_ * digest_size, bytes)) return false;
  on_file_ += window_.size();
  window_.clear();
  return true;
}

// Reads a few pages at a time into the thread's stack: the writer's thread would otherwise take
// and give back tens of kilobytes of the heap at each spill, and all sessions spill at once under
// an even load.
bool DeliveryBytes::scan_file(const std::function<bool(const Digest&)>& each) const {
  std::array<Digest, digests_a_read> read;
  for (std::size_t from = 0; from < on_file_; from += read.size()) {
    const std::size_t count = std::min(read.size(), on_file_ - from);
    const std::size_t size = count * digest_size;
    std::size_t got = 0;
    while (got < size) {
      const ssize_t some = os::retry_interrupted([&] {
        return ::pread(file_.get(), reinterpret_cast<char*>(read.data()) + got, size - got,
                       static_cast<off_t>(from * digest_size + got));
      });
      if (some <= 0) return false;
      got += static_cast<std::size_t>(some);
    }
    for (std::size_t at = 0; at < count; ++at) {
      if (!each(read[at])) return true;
    }
  }
  return true;
}

// One that cannot be read is taken to hold it: a report of the user's input is then declined, as
// it is while no evidence can be trusted.
bool DeliveryBytes::on_file(const Digest& digest) const {
  bool found = false;
  const bool read = scan_file([&](const Digest& on_file) {
    found = on_file == digest;
    return !found;
  });
  return found || !read;
}

bool DeliveryBytes::matches(std::string_view payload) const {
  const auto digest = crypto::sha256(text::trim(payload, white_space));
  const std::lock_guard lock(mutex_);
  return std::ranges::binary_search(window_, digest) || on_file(digest);
}

std::optional<std::string_view> DeliveryBytes::unavailable_reason() const {
  const std::lock_guard lock(mutex_);
  if (write_unproven_) return "delivery-write-unproven";
  if (write_in_progress_) return "delivery-write-in-progress";
  if (capacity_exceeded_) return "delivery-evidence-capacity";
  return std::nullopt;
}

std::size_t DeliveryBytes::held_in_memory() const {
  const std::lock_guard lock(mutex_);
  return window_.size();
}

}  // namespace kiv::broker
