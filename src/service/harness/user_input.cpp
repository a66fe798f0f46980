#include "service/harness/user_input.h"

#include <memory>
#include <utility>

#include "base/os/channel.h"
#include "base/os/output.h"
#include "base/os/thread.h"
#include "core/mail/quoted_paths.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/socket_names.h"

namespace kiv::harness {
namespace {

constexpr std::chrono::milliseconds patience{500};

// The broker's reason, if it declines.
using Answer = Result<std::optional<std::string>>;

Answer ask(const std::string& socket, const ipc::UserInputReport& report) {
  ipc::BrokerClient broker = KIV_TRY(ipc::BrokerClient::connect_bounded(socket, patience));
  return broker.report_user_input(report);
}

// On a thread, so that one bound holds for connecting, sending and the reply together.
Answer ask_briefly(std::string socket, ipc::UserInputReport report) {
  const auto answers = std::make_shared<os::Channel<Answer>>(1);
  KIV_TRY(os::start_detached("input-receipt",
                             [answers, socket = std::move(socket), report = std::move(report)] {
                               answers->offer(ask(socket, report));
                             }));
  auto answer = answers->receive(patience);
  if (!answer) return fail(ErrorKind::timed_out, "timed out");
  return *std::move(answer);
}

}  // namespace

void report_user_input(const Home& home, const PerchName& endpoint, std::string_view session,
                       std::string_view text) {
  if (mail::quoted_path_candidates(text, 1).empty()) return;
  const Answer answer = ask_briefly(ipc::broker_socket_name(home),
                                    {.endpoint = endpoint.str(),
                                     .session = std::string(session),
                                     .payload = std::string(text),
                                     .expires_at_ms = os::now_ms() + os::to_ms(patience)});
  const auto declined = [&](std::string_view reason) {
    os::report("HELPER_SERVE_FOR: target={} outcome=declined reason={}", endpoint, reason);
  };
  if (answer && *answer) declined(**answer);
  if (!answer && ipc::pump_trace_from_env() == ipc::PumpTrace::trace) {
    declined("receipt broker unanswered: " + answer.error().text);
  }
}

}  // namespace kiv::harness
