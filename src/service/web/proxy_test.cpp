/*
 * Runs the owner's side of serve-for against a temporary home and a fake broker, then reads back
 * the registry file to see what was granted. The fixture places endpoints on nodes and publishes
 * the user messages that requests cite as their origin. answer_to plays one request through
 * serve_web and returns what went out on the stream. The tests cover the lifetime cap, the sharing
 * of one entry between endpoints of a node, and the refusals.
 */
#include "service/web/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "base/text/encoding.h"
#include "core/home/testing/test_home.h"
#include "core/mail/io_bus.h"
#include "core/peer/ndjson.h"
#include "core/peer/registry.h"
#include "core/peer/snapshots.h"
#include "core/peer/web.h"
#include "link/ipc/testing/fake_broker.h"
#include "service/web/registry.h"
#include "service/web/serve_control.h"

namespace kiv::web {
namespace {

using os::testing::must;
using ::testing::StartsWith;

// The node that each request in answer_to arrives from. Bob and carol are registered on it, while
// eve gets a different node id of 64 'e' digits.
constexpr std::string_view asking =
    "0a1b2c3d0a1b2c3d0a1b2c3d0a1b2c3d0a1b2c3d0a1b2c3d0a1b2c3d0a1b2c3d";

// bob lives on the asking node, and ann, of this node, told bob of a file in the user's words.
struct ServeFor : ::testing::Test {
  // The report must be written before the loop, since its path goes into the text of both
  // messages. Each message has its own id, so a request can cite the one sent to its audience or,
  // wrongly, the one sent to the other endpoint.
  ServeFor() {
    home.dir.write("identity/trust/access.json", R"({"version": 2})");
    home.dir.write("identity/subnet.json",
                   R"({"subnets": [{"name": "home", "seed_hex": "aa", "admin_seed_hex": "bb",)"
                   R"( "epoch": 1, "created": "1"}]})");
    peer::SubnetRegistry registry;
    registry.merge_instance(must(PerchName::parse("bob")),
                            {.node = must(NodeId::parse(asking)), .epoch = 1});
    registry.merge_instance(must(PerchName::parse("carol")),
                            {.node = must(NodeId::parse(asking)), .epoch = 1});
    registry.merge_instance(must(PerchName::parse("eve")),
                            {.node = must(NodeId::parse(std::string(64, 'e'))), .epoch = 1});
    must(peer::save_registry_snapshot(home, must(SubnetName::parse("home")), registry));
    home.make_bare_perch("ann");
    report = home.dir.write("report.txt", "r");
    for (const auto& [to, id] : {std::pair{"bob", "ABCDEFGH"}, std::pair{"carol", "ABCDEFGJ"}}) {
      mail::publish_msg_io(home, "ann", "MSG_OUT", to,
                           fmt::format(R"(<EVENT type="user-msg" from="ann" msg-id="{}">)"
                                       "read {}</EVENT>",
                                       id, report));
    }
  }

  // A refusal must also arrive as a reply on the stream: must() around serve_web would fail the
  // test if it came back as an error result. Only the first message sent is returned, as raw text.
  std::string answer_to(const peer::WebRecord::ServeFor& request) {
    ipc::testing::FakeBroker broker;
    ipc::BrokerClient client = broker.connect();
    dispatch::InboundStream stream{client, 5, must(NodeId::parse(asking)), 0,
                                   json::to_value(peer::WebRecord{request})};
    must(serve_web(stream, home));
    return must(broker.receive().take<ipc::NetStreamSendReq>()).data;
  }

  home::testing::TestHome home;
  Path report;
};

// Ten days, 864'000'000 ms, is asked for and 86'400'000 ms is stored. The entry is read from disk,
// so it was saved whatever the reply says.
TEST_F(ServeFor, LastsNoLongerThanItsOneSenderAsks) {
  const std::string reply = answer_to({.path = report.string(),
                                       .audience = "bob",
                                       .ttl_ms = 10 * 86'400'000ull,
                                       .origin = "ABCDEFGH"});
  const auto registry = must(ServingRegistry::load_at(serving_registry_file_in(home.root())));
  ASSERT_EQ(registry.entries.size(), 1u);
  EXPECT_EQ(registry.entries[0].ttl_ms, serve_for_ttl_cap_ms);
  EXPECT_EQ(registry.entries[0].audience, "bob");
  // No daemon runs here to say where its web server is.
  EXPECT_FALSE(reply.empty());
}

// Carol cites her own message for the same file, and the stored entry still names bob as its
// audience: the second request adds no entry and does not rewrite the first.
TEST_F(ServeFor, OneEntryServesEveryEndpointOfTheAskingNode) {
  answer_to({.path = report.string(), .audience = "bob", .ttl_ms = 60'000, .origin = "ABCDEFGH"});
  const std::string second = answer_to(
      {.path = report.string(), .audience = "carol", .ttl_ms = 60'000, .origin = "ABCDEFGJ"});
  // Past the registry: only the daemon's port, which no daemon here can tell, is missing.
  EXPECT_THAT(second, ::testing::HasSubstr("DOCS_PORT_DISCOVERY_FAILED"));
  const auto registry = must(ServingRegistry::load_at(serving_registry_file_in(home.root())));
  ASSERT_EQ(registry.entries.size(), 1u);
  EXPECT_EQ(registry.entries[0].audience, "bob");

  // An endpoint on another node may not take over what bob's node was given.
  const auto elsewhere = apply_at(
      home,
      ServeRequest{ServeRequest::AddScoped{.path = report, .ttl_ms = 60'000, .audience = "eve"}},
      os::now_ms());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, ErrorKind::permission_denied);
}

// In order: no origin at all, a message that went to bob cited for carol, and a path that the
// cited message does not name.
TEST_F(ServeFor, NeedsAUserMessageToThatEndpointNamingThePath) {
  const peer::WebRecord::ServeFor refused[] = {
      {.path = report.string(), .audience = "bob", .ttl_ms = 1},
      {.path = report.string(), .audience = "carol", .ttl_ms = 1, .origin = "ABCDEFGH"},
      {.path = "/etc/hostname", .audience = "bob", .ttl_ms = 1, .origin = "ABCDEFGH"},
  };
  for (const auto& request : refused) {
    answer_to(request);
    // Checks for the file itself because load_at reads a missing file as an empty registry, which
    // would not show whether something had been written.
    EXPECT_FALSE(os::exists(serving_registry_file_in(home.root()))) << request.path;
  }
}

}  // namespace
}  // namespace kiv::web
