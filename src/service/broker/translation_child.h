// A running translation program. No call waits for it without a bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/channel.h"
#include "base/os/child.h"
#include "core/peer/ndjson.h"
#include "service/broker/translation_protocol.h"

namespace kiv::broker {

// For one thread, except that any may call note_input().
class TranslationChild {
 public:
  // The program has our directory, environment and standard error.
  static Result<std::unique_ptr<TranslationChild>> spawn(const std::vector<std::string>& argv);
  ~TranslationChild() { terminate(); }

  // Fails with timed_out when the program does not read, and the stream is then of no more use.
  // After terminate() it writes nothing, and succeeds.
  Result<> send(const ToBinary& request, os::Deadline deadline = std::chrono::seconds(5));
  // Sends Init with this machine's name. A failure will show with the first event.
  void introduce(std::string_view endpoint);
  // Sends Input, unless that would mean waiting: keystrokes are behind it.
  void note_input();

  // A line that is no command is reported and skipped. Closed once the output has ended, or has
  // held something other than UTF-8. The commands up to a commit that is owed are skipped too.
  std::expected<KeyCmd, os::NotReceived> receive(os::Deadline deadline);
  // The program answers each event in turn, and the last one's commit did not come in time:
  // what it sends up to that commit answers that event, and not the next.
  void owe_commit() { ++commits_owed_; }
  // How many lines of its output were no command.
  std::size_t bad_lines() const { return bad_lines_; }
  // Drops the commands that have come.
  void discard_pending();
  // Drops commands as they come, until that descriptor is readable.
  void discard_until_readable(os::FdRef fd);

  // Ends the program's input, and kills it if it is still there half a second later.
  void terminate();

 private:
  explicit TranslationChild(os::Child child);

  void send_owed_notice();
  bool read_output(os::Deadline deadline);
  void take_line(std::string_view line);
  void drop_commands();

  std::mutex writing_;
  os::Fd in_;
  std::atomic<bool> notice_owed_ = false;

  os::Fd out_;  // Closed when it has ended.
  peer::LineSplitter lines_;
  std::deque<KeyCmd> commands_;
  std::size_t bad_lines_ = 0;
  std::size_t commits_owed_ = 0;
  std::atomic<std::uint64_t> inputs_noted_ = 0;  // Input notices asked for, by any thread.
  // Where a wait for another descriptor ended with the output found empty, and nothing was read
  // since: how many input notices had been asked for as the wait began. The program may have
  // answered one asked for later.
  std::optional<std::uint64_t> empty_at_notices_;

  std::optional<os::Child> child_;
};

}  // namespace kiv::broker
