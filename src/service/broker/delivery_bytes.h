// Evidence of what the broker itself typed into a session, so that an agent program's report of
// that text is not taken for something the user typed.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/hash.h"
#include "base/os/fd.h"
#include "base/os/path.h"

namespace kiv::broker {

// The running digest of one delivery, whose text is written in pieces: of its text without the
// ASCII white space around it, which is what a report of the user's input is matched by.
class DeliveryAccumulator {
 public:
  // A piece was lost, so the delivery leaves no further evidence. Safe from any thread.
  void abandon() { failed_ = true; }

  // These two are for the thread that writes the terminal.
  void add(std::string_view bytes);
  // None while it is empty, and once it is abandoned.
  std::optional<ByteArray<32>> digest() const;

 private:
  crypto::Sha256 hash_trim_;
  std::string held_space_;  // Goes into hash_trim_ if more text follows it.
  bool wrote_any_ = false;
  bool wrote_text_ = false;
  std::atomic<bool> failed_ = false;
};

enum class Piece {
  text,
  final_text,  // Once it is written, the delivery's text up to here is evidence.
  key,         // No part of the text.
};

// What a record of a message does for the message's row, on the thread that writes the terminal.
class RowStep {
 public:
  virtual ~RowStep() = default;
  // Whether the bytes are to be written: a record that is not is dropped, as one that fails.
  virtual bool before_write(std::string_view bytes) = 0;
  virtual void after_write(bool written) = 0;
};

// Written whole, with nothing else among its bytes.
struct InputRecord {
  std::string bytes;
  std::shared_ptr<DeliveryAccumulator> delivery;  // Null for input that leaves no evidence.
  Piece piece = Piece::text;
  std::shared_ptr<RowStep> row_step = nullptr;  // Its bytes may be none.
  // Where its piece of text lies among keys written with it; all of it, unless it says otherwise.
  std::size_t text_from = 0;
  std::size_t text_size = std::string::npos;
};

// One for each session. One thread writes, and any may ask.
//
// The digests of the latest deliveries are kept in memory, and the older ones in a file of the
// session's own, which has no name and goes with it: a session that lives for days is typed
// hundreds of thousands of messages, and a harness reports what its user typed seldom.
class DeliveryBytes {
 public:
  static constexpr std::size_t default_capacity = 65'536;
  static constexpr std::size_t default_window = 512;

  // The file lies in `folder`; without one, or should it fail, no more than `window` deliveries
  // are kept, and the evidence says so from the next.
  explicit DeliveryBytes(std::optional<Path> folder = std::nullopt,
                         std::size_t capacity = default_capacity,
                         std::size_t window = default_window);

  // Writes the record through `write`, which says whether it succeeded, and keeps the evidence.
  void write_through(const InputRecord& record, const std::function<bool(std::string_view)>& write);

  // Whether a delivery had that text, give or take the white space around it.
  bool matches(std::string_view payload) const;
  // Why a text that does not match may have been delivered all the same.
  std::optional<std::string_view> unavailable_reason() const;

  // How many digests it holds in memory: never more than its window.
  std::size_t held_in_memory() const;

 private:
  using Digest = ByteArray<32>;

  void remember(const Digest& digest);
  bool spill();
  // Calls `each` with every digest in the file, as long as it returns true. False when the file
  // cannot be read.
  bool scan_file(const std::function<bool(const Digest&)>& each) const;
  bool on_file(const Digest& digest) const;

  const std::optional<Path> folder_;
  const std::size_t capacity_;
  const std::size_t window_bound_;
  mutable std::mutex mutex_;
  // Of the text without the white space around it, which is what a report is matched by. Sorted
  // and distinct; one may be in the file as well, which the next spill tells.
  std::vector<Digest> window_;
  os::Fd file_;              // Opened with the first digest that the window has no room for.
  std::size_t on_file_ = 0;  // Distinct, each 32 bytes, from the file's start.
  bool capacity_exceeded_ = false;
  bool write_in_progress_ = false;
  bool write_unproven_ = false;
};

}  // namespace kiv::broker
