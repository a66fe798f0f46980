// Keeps a person's keystrokes out of the middle of a message that is being typed.
#pragma once

#include <mutex>
#include <string>

#include "service/broker/input_writer.h"

namespace kiv::broker {

// For any number of threads that type, and one at a time that holds.
class InjectFloor {
 public:
  // The writer must outlive the floor: the InjectTarget that holds both owns a share of it.
  InjectFloor(std::string endpoint, InputWriter& input)
      : endpoint_(std::move(endpoint)), input_(input) {}

  // Queues the bytes for the terminal, or keeps them while the floor is held. Fails as
  // InputWriter::enqueue_record does.
  Result<> type(std::string bytes);

  // Holds the floor. At its end, what was kept is queued ahead of anything typed later. Those
  // bytes were taken, so the end waits a while for room for them rather than drop them.
  class Hold {
   public:
    explicit Hold(InjectFloor& floor);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    InjectFloor& floor_;
  };

 private:
  void release();

  const std::string endpoint_;
  InputWriter& input_;
  std::mutex mutex_;  // Never held while waiting for room.
  bool is_held_ = false;
  std::string buffer_;
};

}  // namespace kiv::broker
