// What the broker adds to a key's echo and to a flood of output, beside a bare pseudo-terminal.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/os/channel.h"
#include "coloured_text.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/socket_names.h"
#include "service/broker/testing/test_broker.h"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
using os::testing::must;

// Both sides get this window size, so the bare and the hosted shell run under the same terminal
// dimensions.
constexpr terminal::Size size{40, 120};
// With the 1 ms pause before each key, one echo measurement sleeps for at least 3 s, and there are
// two of them.
constexpr std::uint64_t keys = 3000;
constexpr std::size_t flood_size = 32 << 20;
constexpr int floods = 5;
// Raw mode hands cat each byte without waiting for a line end, and with the terminal's own echo
// off only cat can send a key back. The `echo` between them prints a line end once stty is done;
// both echo measurements wait for it before the first key.
constexpr char echoing[] = "stty raw -echo; echo; exec cat";

double ms_since(os::Instant start) {
  return std::chrono::duration<double, std::milli>(os::now() - start).count();
}

double median(std::vector<double> samples) {
  std::ranges::sort(samples);
  // Needs at least one sample. An odd count gives the true middle, index 2 of 5 floods; an even
  // one gives the upper of the two middle values, index 1500 of 3000 keys.
  return samples[samples.size() / 2];
}

// The pause lets every thread fall asleep, as it does between two real keys.
double median_echo_ms(auto press_and_await) {
  std::vector<double> samples;
  for (std::uint64_t key = 1; key <= keys; ++key) {
    os::sleep_for(1ms);
    // The clock starts after the sleep, so the pause is not part of the sample.
    const os::Instant start = os::now();
    press_and_await(key);
    samples.push_back(ms_since(start));
  }
  return median(samples);
}

terminal::PtySession bare_shell(const std::string& script) {
  return must(terminal::PtySession::spawn_program_in_env("sh", {"-c", script}, size));
}

double bare_echo_ms() {
  const terminal::PtySession pty = bare_shell(echoing);
  // Shared ownership, because the drain's callback holds the channel too. It carries no data: each
  // arriving chunk offers one token, and a receive waits for the next.
  const auto echoes = std::make_shared<os::Channel<int>>(16);
  must(pty.drain_with_cursor([echoes](std::string_view) { echoes->offer(0); }, {}));
  // Takes the token of the script's opening line end. Left in the channel, it would answer the
  // first key's wait before cat had echoed anything.
  echoes->receive().value();
  const double ms = median_echo_ms([&](std::uint64_t) {
    must(pty.write_input("x"));
    echoes->receive().value();
  });
  must(pty.kill());
  return ms;
}

double bare_flood_ms(const std::string& script) {
  // Started before the spawn, so the shell's start-up counts here just as connecting and spawning
  // count in the hosted figure.
  const os::Instant start = os::now();
  const terminal::PtySession pty = bare_shell(script);
  must(pty.drain_with_cursor([](std::string_view) {}, {})).wait_ended(os::Deadline::never());
  return ms_since(start);
}

ipc::BrokerClient hosted_shell(const Home& home, const std::string& script) {
  ipc::BrokerClient client = must(ipc::BrokerClient::connect(ipc::broker_socket_name(home)));
  must(client.spawn_session_pid(
      {.program = "sh", .args = {"-c", script}, .rows = size.rows, .cols = size.cols}));
  return client;
}

double hosted_echo_ms(const Home& home) {
  ipc::BrokerClient client = hosted_shell(home, echoing);
  must(client.read_event_until());
  return median_echo_ms([&](std::uint64_t key) {
    // With no acknowledgement asked for, the next event read is taken as this key's echo.
    must(client.send_input({key, ipc::Minter::rc}, "x", /*ack=*/false));
    must(client.read_event_until());
  });
}

// A lost chunk ends the run.
double hosted_flood_ms(const Home& home, const std::string& script) {
  const os::Instant start = os::now();
  ipc::BrokerClient client = hosted_shell(home, script);
  while (std::holds_alternative<ipc::OutputEvent>(must(client.read_event_until()))) {
  }
  return ms_since(start);
}

}  // namespace

int main() {
  broker::testing::TestBroker broker;
  broker.serve();
  // Written once and before any clock starts, so both sides print the same bytes and making them
  // costs neither.
  broker.home.dir.write("flood", coloured_text(flood_size));
  const std::string flood = "cat " + (broker.home / "flood").string();

  fmt::print("{:<16}{:>10}{:>10}\n", "median ms", "broker", "bare");
  fmt::print("{:<16}{:>10.3f}{:>10.3f}\n", "a key's echo", hosted_echo_ms(broker.home),
             bare_echo_ms());
  std::vector<double> hosted;
  std::vector<double> bare;
  // Hosted and bare runs alternate, so a slow change in the machine's load falls on both columns.
  for (int run = 0; run < floods; ++run) {
    hosted.push_back(hosted_flood_ms(broker.home, flood));
    bare.push_back(bare_flood_ms(flood));
  }
  fmt::print("{:<16}{:>10.0f}{:>10.0f}\n", "cat of 32 MB", median(hosted), median(bare));
}
