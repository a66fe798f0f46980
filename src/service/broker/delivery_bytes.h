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

namespace kiv::broker {

// The running digests of one delivery, whose text is written in pieces.
class DeliveryAccumulator {
 public:
  struct Digests {
    ByteArray<32> exact;
    ByteArray<32> trimmed;  // Without the ASCII white space around the text.
  };

  // A piece was lost, so the delivery leaves no further evidence. Safe from any thread.
  void abandon() { failed_ = true; }

  // These two are for the thread that writes the terminal.
  void add(std::string_view bytes);
  // None while it is empty, and once it is abandoned.
  std::optional<Digests> digests() const;

 private:
  crypto::Sha256 hash_all_;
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
class DeliveryBytes {
 public:
  explicit DeliveryBytes(std::size_t capacity = 65'536) : capacity_(capacity) {}

  // Writes the record through `write`, which says whether it succeeded, and keeps the evidence.
  void write_through(const InputRecord& record, const std::function<bool(std::string_view)>& write);

  // Whether a delivery had that text, give or take the white space around it.
  bool matches(std::string_view payload) const;
  // Why a text that does not match may have been delivered all the same.
  std::optional<std::string_view> unavailable_reason() const;

 private:
  void remember(const DeliveryAccumulator::Digests& digests);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  // Sorted and distinct: a session keeps tens of thousands, at 32 bytes each.
  std::vector<ByteArray<32>> exact_;
  std::vector<ByteArray<32>> trimmed_;
  bool capacity_exceeded_ = false;
  bool write_in_progress_ = false;
  bool write_unproven_ = false;
};

}  // namespace kiv::broker
