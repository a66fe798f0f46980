// One QUIC stream over loopback, beside plain TCP in the same run. It should carry at least a tenth
// as much. `stream_bench [MEGABYTES]`

#include <algorithm>
#include <future>

#include "base/os/output.h"
#include "base/os/socket.h"
#include "base/os/testing/results.h"
#include "base/text/number.h"
#include "link/transport/testing/connected_pair.h"

namespace {

using namespace kiv;
using os::testing::must;
using transport::max_chunk;

const os::Deadline never = os::Deadline::never();

template <class Body>
double seconds_for(Body body) {
  const os::Instant start = os::now();
  body();
  return std::chrono::duration<double>(os::now() - start).count();
}

// In megabytes a second. `read` gives how many bytes it got.
double rate_of(std::size_t megabytes, auto write, auto read) {
  const std::string block(max_chunk, 'x');
  // Rounds down to whole blocks. The reader below counts the same rounded total; counting the full
  // request, it would wait for bytes that are never sent.
  const std::size_t blocks = megabytes * 1'000'000 / block.size();
  return megabytes / seconds_for([&] {
           // Writing needs its own thread, since a lone thread would block once the buffers filled
           // with nobody reading. The future must keep its name: its destructor waits for the
           // writer, so the measured time covers both ends.
           const auto writer = std::async(std::launch::async, [&] {
             for (std::size_t i = 0; i < blocks; ++i) must(write(block));
           });
           // Exactly this many bytes are sent, so the unsigned count reaches zero without
           // wrapping.
           for (std::size_t left = blocks * block.size(); left > 0;) left -= read();
         });
}

double tcp_rate(std::size_t megabytes) {
  const auto listener = must(os::Listener::bind_loopback());
  // One thread can do both ends here, because the kernel completes the connection in the
  // listener's queue before accept is called.
  const auto out =
      must(os::Socket::connect_tcp(fmt::format("127.0.0.1:{}", listener.port()), never));
  const auto in = must(listener.accept());
  std::string buffer(max_chunk, '\0');
  return rate_of(
      megabytes, [&](std::string_view block) { return os::write_all(out.fd(), block); },
      [&] { return must(os::read_some(in.fd(), buffer)); });
}

// The two ends of a stream that has carried a byte.
std::pair<transport::Stream, transport::Stream> open_stream(const transport::testing::Ends& ends) {
  auto out = must(ends.dialed.open_bi(never));
  // The accepting side learns of a QUIC stream only when something arrives on it, so this byte has
  // to go out before the accept. It is read below, which keeps it out of the byte counts that
  // follow.
  must(out.send.write_all("!", never));
  auto in = must(ends.accepted.accept_bi(never));
  must(in.recv.read(never));
  return {std::move(out), std::move(in)};
}

double quic_rate(const transport::testing::Ends& ends, std::size_t megabytes) {
  const auto stream = open_stream(ends);
  return rate_of(
      megabytes, [&](std::string_view block) { return stream.first.send.write_all(block, never); },
      [&] { return must(stream.second.recv.read(never)).size(); });
}

// The median of many runs, in milliseconds.
double typical_ms(auto body) {
  // An odd count has a true middle: index 100, with 100 runs on either side.
  std::vector<double> runs(201);
  for (double& run : runs) run = 1000 * seconds_for(body);
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void print_latencies(const transport::testing::ConnectedPair& pair) {
  // Opened once outside the timed body, so the round trips carry no set-up cost.
  const auto stream = open_stream(pair.ends);
  const auto pass_byte = [](const transport::Stream& from, const transport::Stream& to) {
    must(from.send.write_all("!", never));
    must(to.recv.read(never));
  };
  os::println("round trip      {:8.3f} ms", typical_ms([&] {
                pass_byte(stream.first, stream.second);
                pass_byte(stream.second, stream.first);
              }));
  os::println("dial and open   {:8.3f} ms", typical_ms([&] {
                // What these calls return is dropped inside the body, so the teardown is timed
                // along with the dial.
                open_stream(transport::testing::connect_ends(pair.dialer, pair.acceptor));
              }));
  os::println("bind and drop   {:8.3f} ms", typical_ms([] {
                // Each run generates a new identity, and that cost is part of the figure.
                must(transport::NetEndpoint::bind_scoped(protocol::Identity::generate(), {}));
              }));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = must(text::parse_unsigned(argc > 1 ? argv[1] : "2000"));
  const transport::testing::ConnectedPair pair;
  // The TCP run is over before the QUIC one starts, so the two do not compete for the processor.
  const double tcp = tcp_rate(megabytes);
  const double quic = quic_rate(pair.ends, megabytes);
  os::println("TCP             {:8.0f} MB/s", tcp);
  os::println("QUIC stream     {:8.0f} MB/s, {:.2f} of TCP (target: 0.10)", quic, quic / tcp);
  print_latencies(pair);
}
