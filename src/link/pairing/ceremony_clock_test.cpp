/*
 * Runs the clock against a UDP time server on loopback, with a fake system clock that moves when a
 * test moves it. The server answers on its own thread, and tests steer it and count its queries
 * through atomics. read() takes one reading and returns what it wrote to stderr, so a test can
 * check the reports along with the time.
 */
#include "link/pairing/ceremony_clock.h"

#include <atomic>

#include "base/os/stop_flag.h"
#include "base/os/testing/fake_clock.h"
#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/thread.h"
#include "base/text/binary.h"
#include "link/pairing/ntp.h"
#include "link/transport/path/udp_socket.h"
#include "link/transport/testing/private_network.h"

namespace kiv::pairing {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using os::testing::ScopedEnv;
using transport::UdpSocket;

constexpr std::uint64_t system_secs = 1'700'000'000;
// NTP counts seconds from 1900, so this is Unix time 0 on its scale.
constexpr std::uint32_t year_1970 = 2'208'988'800;

class TimeServer {
 public:
  explicit TimeServer(std::string_view address)
      : socket_(must(
            UdpSocket::bind(must(os::SocketAddr::parse(address)), UdpSocket::Port::exclusive))) {}
  // Ends the loop in serve() before the members go. thread_ is declared last, so it starts when
  // the socket and the flag exist and is destroyed ahead of them.
  ~TimeServer() { stop_.stop(); }

  // 120 seconds ahead of the fake system clock. The sum, 3'908'988'920, still fits in 32 bits.
  std::atomic<std::uint32_t> seconds_since_1900 = year_1970 + system_secs + 120;
  std::atomic<std::size_t> reply_size = 48;
  std::atomic<bool> silent = false;
  std::atomic<int> queries = 0;

 private:
  void serve() {
    std::array<char, 100> buffer{};
    // Index 1 is the socket. The stop flag stands first, so its turning readable ends the loop.
    while (os::first_readable({must(stop_.fd()), socket_.fd()}) == 1) {
      auto datagram = socket_.receive(buffer).value();
      EXPECT_EQ(datagram.bytes, "\x23" + std::string(47, '\0'));
      ++queries;
      // Counted above all the same, so a test can tell a silent server from one that was not
      // asked.
      if (silent) continue;
      const std::string reply =
          text::ByteWriter().raw(ByteArray<40>{0x24}).u32(seconds_since_1900).u32(0).take();
      // The received datagram is reused for the reply, with its size and bytes replaced. The whole
      // reply is 40 + 4 + 4 = 48 bytes, with the seconds at bytes 40 to 43.
      datagram.size = reply_size;
      datagram.bytes = std::string_view(reply).substr(0, reply_size);
      must(socket_.send(datagram));
    }
  }

  UdpSocket socket_;
  os::StopFlag stop_;
  os::Thread thread_ = must(os::Thread::start("time-server", [this] { serve(); }));
};

struct CeremonyClockTest : ::testing::Test {
  // What a reading reports.
  std::string read() {
    ::testing::internal::CaptureStderr();
    clock.now_secs();
    return ::testing::internal::GetCapturedStderr();
  }

  // The order matters: the network comes before the server that binds in it, and the fake clock
  // before the CeremonyClock that keeps a reference to it.
  transport::testing::PrivateNetwork network;
  ScopedEnv chosen{"KIV_NTP_SERVER", "127.0.0.1:1230"};
  TimeServer server{"127.0.0.1:1230"};
  os::testing::FakeClock system{system_secs * 1000};
  CeremonyClock clock{system};
};

constexpr std::string_view uncorrected =
    "NTP_TOTP_UNCORRECTED: all NTP servers unreachable — ceremony clock = raw system clock\n";

TEST_F(CeremonyClockTest, FollowsTheServerAndReportsEachChange) {
  EXPECT_EQ(read(),
            "NTP_TOTP_OFFSET: ceremony clock corrected by 120s (system clock skewed; OS clock "
            "untouched)\n");
  EXPECT_EQ(clock.now_secs(), system_secs + 120);
  EXPECT_EQ(clock.offset_state(), (OffsetState{120, true}));

  server.seconds_since_1900 = 0;
  // A reply of 0 seconds is no usable time. The first failure is reported, and the second, with
  // the state unchanged, is not.
  for (const std::string_view report : {uncorrected, std::string_view()}) {
    clock.force_refresh();
    EXPECT_EQ(read(), report);
    EXPECT_EQ(clock.offset_state(), (OffsetState{0, false}));
  }

  server.seconds_since_1900 = year_1970;
  clock.force_refresh();
  EXPECT_THAT(read(), ::testing::StartsWith(
                          "NTP_TOTP_CORRECTED: NTP reachable again — ceremony clock re-synced\n"
                          "NTP_TOTP_OFFSET: ceremony clock corrected by -1700000000s "));
  // Two seconds back is less than a jump, so the offset of -1'700'000'000 s stays in use. The sum
  // is -2, which is given as 0.
  system.set_ms(system.now_ms() - 2000);
  EXPECT_EQ(clock.now_secs(), 0);
}

TEST_F(CeremonyClockTest, AsksAgainAfterFifteenMinutesOrAJump) {
  // Ages are in whole seconds: 899'999 ms counts as 899, and 900 is stale. advance() moves both
  // clocks and set_ms() the wall clock alone, so a jump of 2 s either way is let pass and one of 3
  // s is not.
  const struct {
    os::Duration passed;
    int jump_ms;
    bool asks;
  } cases[] = {{899'999ms, 0, false}, {900s, 0, true},   {10s, 2000, false},
               {10s, -2000, false},   {10s, 3000, true}, {0s, -3000, true}};
  for (const auto& [passed, jump_ms, asks] : cases) {
    // Gives each case a new stamp to age from, before the queries are counted.
    clock.force_refresh();
    read();
    server.queries = 0;
    system.advance(passed);
    system.set_ms(system.now_ms() + jump_ms);
    read();
    EXPECT_EQ(server.queries, asks ? 1 : 0) << os::to_ms(passed) << " " << jump_ms;
  }
}

TEST_F(CeremonyClockTest, AsksNobodyWhenSwitchedOffAndSaysSo) {
  clock.set_enabled(false);
  EXPECT_EQ(read(),
            "NTP_TOTP_UNCORRECTED: the time check is off on a node that listens on loopback only "
            "— ceremony clock = raw system clock\n");

  clock.set_enabled(true);
  clock.force_refresh();
  read();  // Corrected again, so that turning it off is reported anew.
  const ScopedEnv off("KIV_NTP_SERVER", "off");
  server.queries = 0;
  clock.force_refresh();
  EXPECT_EQ(read(),
            "NTP_TOTP_UNCORRECTED: the time check is off (KIV_NTP_SERVER=off) — ceremony clock = "
            "raw system clock\n");
  EXPECT_EQ(clock.now_secs(), system_secs);
  EXPECT_EQ(server.queries, 0);
}

TEST_F(CeremonyClockTest, ASilentServerCostsAllReadersOneWait) {
  server.silent = true;
  const os::Instant start = os::now();
  auto other = must(os::Thread::start("reader", [&] { EXPECT_EQ(clock.now_secs(), system_secs); }));
  EXPECT_EQ(clock.now_secs(), system_secs);
  other.join();
  // One time-out is 1.5 s, and two in a row would make 3 s. The second reader waits at the lock
  // and then finds the failed measurement fresh, as the fake clock has not moved.
  EXPECT_GE(os::now() - start, 1500ms);
  EXPECT_LT(os::now() - start, 3s);
  EXPECT_EQ(server.queries, 1);
}

TEST_F(CeremonyClockTest, TakesOnlyAUsableReplyFromAServerWithAPort) {
  const TimeServer on_ipv6("[::1]:1231");
  // The shortest reply that still holds the seconds, which end at byte 43. The 43-byte reply below
  // cuts their last byte off.
  server.reply_size = 44;
  for (const auto* name : {"127.0.0.1:1230", "localhost:1230", "[::1]:1231"}) {
    EXPECT_EQ(query_unix_secs(name, 20s), system_secs + 120) << name;
  }
  // 66766 is 65536 + 1230: cut to 16 bits, it would reach the live server. Port 1231 is served on
  // the IPv6 address alone.
  for (const auto* name : {"127.0.0.1", "127.0.0.1:66766", "127.0.0.1:1231", "192.0.2.1:123", ""}) {
    EXPECT_EQ(query_unix_secs(name, 20s), std::nullopt) << name;
  }
  server.reply_size = 43;
  EXPECT_EQ(query_unix_secs("127.0.0.1:1230", 20s), std::nullopt);
}

}  // namespace
}  // namespace kiv::pairing
