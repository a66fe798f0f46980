// One program that the broker runs under a pseudo-terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/os/clock.h"
#include "base/os/path.h"
#include "core/home/perch.h"
#include "link/terminal/pty_session.h"
#include "service/broker/inject_target.h"
#include "service/broker/input_writer.h"
#include "service/broker/output_log.h"
#include "service/broker/receipt_book.h"
#include "service/broker/seats.h"
#include "service/broker/translator.h"

namespace kiv::broker {

// No member changes once the session is in the table, and each part locks itself.
//
// It is shared by the SessionTable, its exit waiter and whichever connection thread serves it at
// the moment; the last to let go ends it. The table is the broker's and the other two hold the
// broker, so a session ends before the broker, or as the broker goes when the table held it last.
// It owns its Translator alone, and its seats but for the moment in which the drain hands them a
// chunk. The other parts it shares with the threads that may outlive it: the terminal with the
// writer's thread (and its master with the daemon's drain, until the output ends), the writer and
// the log with the translation threads by way of the InjectTarget, and the receipts with the timers
// that close a receipt's window. Each such thread holds its share only while it runs. The drain
// holds only weak handles of the log and the seats, which it takes up for each chunk: what the
// terminal still gives once the session has gone has nobody to go to, and is dropped.
struct HostedSession {
  std::uint64_t id = 0;
  std::string endpoint;              // Empty when it hosts none.
  std::optional<home::Perch> perch;  // None when the endpoint's text cannot name one.
  std::string adapter;
  std::optional<std::string> install_dir;
  os::Instant started;

  std::shared_ptr<const terminal::PtySession> pty;
  std::shared_ptr<InputWriter> input;
  std::shared_ptr<OutputLog> log;
  std::shared_ptr<Seats> seats;  // After the log, which it refers to.
  std::shared_ptr<ReceiptBook> receipts;
  // A person's keys go to its floor, which keeps them out of the middle of a message being typed.
  std::shared_ptr<InjectTarget> inject;
  std::unique_ptr<Translator> translator;

  std::uint64_t age_ms(const os::Clock& clock) const {
    return os::to_ms(clock.instant() - started);
  }
};

using SessionRef = std::shared_ptr<const HostedSession>;

}  // namespace kiv::broker
