/*
 * Runs request_rest against a fake broker that replays a scripted list of frames, and checks what
 * the caller learns. Each run is boiled down to one string, which is the reply's outcome, the
 * error's text or "no reply", so a single table can compare all three endings.
 */
#include <vector>

#include "base/os/testing/results.h"
#include "link/ipc/testing/fake_broker.h"
#include "service/remote/requesters.h"

namespace kiv::remote {
namespace {

using namespace std::chrono_literals;
using ipc::NetStreamData;
using ipc::NetStreamEof;

constexpr std::uint64_t stream = 3;

// What comes of a request to wake when the broker passes these on.
std::string wake_hearing(const std::vector<ipc::Frame>& events) {
  ipc::testing::FakeBroker broker;
  auto client = os::testing::must(ipc::BrokerClient::connect_bounded(broker.socket_name(), 200ms));
  broker.accept();
  broker.send(ipc::NetStreamOpened{.stream_id = stream});
  // The frames are sent before the request is made, so they already wait for the client when it
  // starts to read.
  for (const ipc::Frame& event : events) broker.send(event);

  const auto reply = request_rest(client, 1, {"bob", "wake", "op"}, {1, ipc::Minter::cli});
  if (!reply) return reply.error().text;
  return *reply ? (*reply)->outcome : "no reply";
}

TEST(Exchange, EndsWithTheFirstReplyOfItsOwnStreamOrSaysWhyNot) {
  const std::string edge = R"({"kind":"reply","outcome":"edge","detail":""})";
  const std::string echo = R"({"kind":"request","endpoint":"bob","event":"wake","op_id":"op"})";
  // The first case puts an end of another stream, a junk line and an echoed request before the
  // reply, whose newline comes in a later frame. In the second the stream ends before that
  // newline, so the same text is no reply.
  const std::pair<std::vector<ipc::Frame>, std::string_view> cases[] = {
      {{NetStreamEof{stream + 1, 0}, NetStreamData{stream, 0, "junk\n" + echo + "\n" + edge},
        NetStreamData{stream, 1, "\n"}},
       "edge"},
      {{NetStreamData{stream, 0, edge}, NetStreamEof{stream, 1}}, "no reply"},
      {{ipc::ErrorEvent{"no such stream"}}, "no such stream"},
      {{}, "the node accepted the request and never answered within the reply budget"},
  };
  for (const auto& [events, expected] : cases) EXPECT_EQ(wake_hearing(events), expected);
}

}  // namespace
}  // namespace kiv::remote
