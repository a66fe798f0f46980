// When a remote controller's input quotes file paths, the controller is asked to serve them. A
// receipt sees to it that the question is asked once, and answered once, in time, by the one asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/clock.h"
#include "base/text/bytes.h"
#include "core/mail/helper_fetch_log.h"
#include "core/peer/input_paths.h"

namespace kiv::broker {

struct Completion {
  std::vector<mail::HelperLine> lines;  // For the paths that are served.
  std::vector<std::string> notes;       // Why others are not.
};

// One for each session, for any number of threads. A refusal changes nothing.
class ReceiptBook {
 public:
  static constexpr std::chrono::seconds reply_bound{10};

  explicit ReceiptBook(const os::Clock& clock) : clock_(clock) {}

  // The question for that connection, or none when the session has been asked about this payload.
  Result<std::optional<peer::InputPathRequest>> begin(std::string_view session,
                                                      std::string_view payload,
                                                      std::uint64_t bound_conn);
  void cancel_unsent(const std::string& receipt_id);
  // To be called `reply_bound` after the question was sent. True when no answer has come.
  bool close_window(const std::string& receipt_id);

  // Fails with not_found when the receipt is none of this book's.
  Result<Completion> complete(const peer::InputPathReply& reply, std::uint64_t conn_id);

 private:
  struct Receipt {
    peer::InputPathRequest question;
    ByteArray<32> payload_digest;
    os::Instant issued;
    std::uint64_t bound_conn = 0;
    std::uint64_t retain_until_ms = 0;
    bool answered = false;
  };

  Receipt* find(std::string_view receipt_id);
  Result<> check(const Receipt& receipt, const peer::InputPathReply& reply, std::uint64_t conn_id,
                 std::uint64_t now_ms) const;

  const os::Clock& clock_;
  std::mutex mutex_;
  std::vector<Receipt> receipts_;
  std::set<std::string> awaiting_;
};

}  // namespace kiv::broker
