/*
 * Checks both views of a NodeStatus: status_text mostly by fragments of its lines, status_json by
 * the JSON that its document is written as. Most tests start from running_node, a running daemon
 * with no network reply, and change their own copy before they render it. No daemon is asked,
 * because both views work from the struct, and the text also from a fixed now_ms.
 */
#include "app/cli/node/status.h"

#include <gmock/gmock.h>

#include "core/protocol/testing/names.h"
#include "core/protocol/version.h"

namespace kiv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fixed clock makes ages and times exact: a heartbeat 90'000 ms earlier is 910000 in the
// document and 90s ago in the text.
constexpr std::uint64_t now_ms = 1'000'000;

// Neither image version may equal product_version, since the tests expect both to show as stale.
// 0.67.0 also lies below the 0.68.0 at which broker_lines drops its line on missing routes. The
// net reply is left unset, which net_up reads as a network that is up.
NodeStatus running_node() {
  return {
      .broker = {.running = true,
                 .image_answered = true,
                 .image = {{.version = "0.67.0", .supervisor_pid = 42}},
                 .stall_evicts = {{.count = 2, .last_ms = 5}},
                 .coordinator_version = "0.69.0"},
      .recorded_pid = 41,
      .pump_heartbeat_ms = now_ms - 90'000,
      .pump_period_ms = 30'000,
      .subnets = {{"lab", {.nodes = 2, .endpoints = 3}}},
      .endpoints = {
          {.id = "bob"_perch, .type = protocol::EndpointType::Kind::live_agent, .alive = true}}};
}

// Many fragments run across a line end, so they also hold which line follows which. With broker
// version 0.68.0, for example, the subscribers line must come straight after the broker line, with
// no line on routes between them.
TEST(NodeStatus, TheTextNamesWhatIsAmiss) {
  // The heartbeat is 90'000 ms old against a period of 30'000, and that still counts as live.
  // Taking 1 ms off the recorded time makes the age 90'001 and the pump stalled, though whole
  // seconds still print 90s. A heartbeat 1 ms ahead of the clock prints 0s and does not wrap
  // around.
  const struct {
    // A plain function pointer will do because no lambda in the table captures anything.
    void (*change)(NodeStatus&);
    const char* shown;
  } cases[] = {
      {[](auto&) {},
       "daemon: running (pid 42)\nrecorded pid 41 is stale (daemon.pid)\n"
       "peer pump: live (last tick 90s ago)\n"
       "coordinator image: 0.69.0 (running) — installed is "},
      {[](auto&) {}, "running 0.67.0 for the life of this daemon.\nNode-prefixed docs URLs"},
      {[](auto&) {}, "brain subscribers: 2 stall-evicted since boot (last at 5 epoch-ms) — a"},
      {[](auto&) {},
       "subnets:\n  lab  nodes=2 endpoints=3\nlocal endpoints:\n"
       "  bob                          live_agent     ready=false alive=true\n"},
      {[](auto& s) { s.broker.image->version = "0.68.0"; }, "this daemon.\nbrain subscribers"},
      {[](auto& s) { s.broker.image.reset(); }, "running\ndaemon.pid records 41, not verified\n"},
      {[](auto& s) { --*s.pump_heartbeat_ms; }, "peer pump: STALLED (last tick 90s ago — "},
      {[](auto& s) { s.pump_heartbeat_ms = now_ms + 1; }, "peer pump: live (last tick 0s ago)"},
      {[](auto& s) { s.broker.net.emplace(); },
       "connection: no connection — net endpoint not bound (retrying in background)\npeer pump: "
       "waiting on network\n"},
      {[](auto& s) { s.broker.net = {.bind_failure = "endpoint bind failed: no socket"}; },
       "connection: no connection — net endpoint not bound: endpoint bind failed: no socket "
       "(retrying in background)\n"},
      {[](auto& s) {
         // A default reply has its network disabled, which makes net_up false. Without this step
         // the key error set next would not show, since pump_lines looks at it only when the
         // network is down.
         s.broker.net.emplace();
         s.node_key_error = "/h/identity/node.key exists but is corrupt; restore it";
       },
       "connection: no connection — this node has no identity, and the daemon will not retry: "
       "/h/identity/node.key exists but is corrupt; restore it\npeer pump: waiting on network\n"},
      {[](auto& s) { s.project_index = {.pending_refresh = true, .last_error = "no git"}; },
       "index: last cycle FAILED (no git) — serving last-known-good — never generated, 0 end"},
  };
  for (const auto& [change, shown] : cases) {
    // Built anew for each case, so that a change made by one does not reach the next.
    NodeStatus status = running_node();
    change(status);
    EXPECT_THAT(status_text(status, now_ms), HasSubstr(shown));
  }
}

TEST(NodeStatus, TheFirstRelayIsTheHomeRelayAndEachPeerShowsItsPath) {
  NodeStatus status = running_node();
  // The address holds three entries, two of them relays. The first, r1, is shown as the home
  // relay, and 3 - 2 leaves 1 direct path.
  status.broker.net = {
      .enabled = true,
      .addr = *json::parse(R"({"addrs":[{"Relay":"r1"},{"Ip":"192.0.2.1:1"},{"Relay":"r2"}]})"),
      .peers = *json::parse(R"([{"node":"aa","addr":{"addrs":[{"Relay":"turn:192.0.2.9:5"}]},)"
                            R"("unanswered_ms":4200},)"
                            R"({"node":"bb","addr":{"addrs":[{"Ip":"192.0.2.2:7"}]}},)"
                            // One that the daemon keeps silent since its last connection ended.
                            R"({"node":"cc","addr":{"addrs":[{"Relay":"turn:192.0.2.9:6"}]},)"
                            R"("connected":false,"unanswered_ms":75000}])")};
  // The label makes this peer's name the widest, at 12 columns, and the other names are padded to
  // it. The short form of aa takes 3 columns, so it gets 9 spaces and then the 2 that part name
  // and path.
  status.node_labels = {{"bb", "laptop"}};  // A peer by its name, where a registry gives one.
  EXPECT_THAT(status_text(status, now_ms),
              HasSubstr("this node's address: home relay r1; 1 direct path(s) advertised\n"
                        "peer paths:\n  aa…           relayed via turn:192.0.2.9:5 — no answer "
                        "for 4s\n"
                        "  laptop (bb…)  direct 192.0.2.2:7\n"
                        "  cc…           no connection (the last was relayed via "
                        "turn:192.0.2.9:6) — no answer for 75s\n"));
  // The document keeps the milliseconds that the text cuts to seconds, 4200 against 4s, and it
  // names peers by key, without the label. The peer bb has no unanswered_ms, so its entry leaves
  // that member out.
  const StatusDocument document = status_json(status);
  EXPECT_EQ(document.home_relay, "r1");
  EXPECT_EQ(json::write(document.peer_paths),
            R"([{"node":"aa","path":"relayed via turn:192.0.2.9:5","unanswered_ms":4200},)"
            R"({"node":"bb","path":"direct 192.0.2.2:7"},)"
            R"x({"node":"cc","path":"no connection (the last was relayed via turn:192.0.2.9:6)",)x"
            R"("unanswered_ms":75000}])");
}

TEST(NodeStatus, EachRelayServerShowsTheAllocationInUseOrWhyThereIsNone) {
  NodeStatus status = running_node();
  // The entries take relay_lines through its three branches: an allocation in use, one in doubt,
  // and two servers with none. A server text of the wrong form still gets its own line, with the
  // reason.
  status.broker.net = {
      .enabled = true,
      .addr = *json::parse(R"({"addrs":[{"Relay":"turn:192.0.2.9:5"}]})"),
      .relays = {{.server = "turn:192.0.2.9:3478", .allocation = "turn:192.0.2.9:5"},
                 {.server = "turn:192.0.2.8:3478",
                  .allocation = "turn:192.0.2.8:6",
                  .doubt = "the server did not answer a refresh"},
                 {.server = "turn:relay.example:3478", .failure = "the server did not answer"},
                 {.server = "turn:", .failure = "not of the form turn:HOST:PORT"}}};
  EXPECT_THAT(status_text(status, now_ms),
              HasSubstr("relay server turn:192.0.2.9:3478: allocation turn:192.0.2.9:5 in use\n"
                        "relay server turn:192.0.2.8:3478: allocation turn:192.0.2.8:6 in doubt "
                        "(the server did not answer a refresh; asking the server)\n"
                        "relay server turn:relay.example:3478: no allocation (the server did not "
                        "answer)\n"
                        "relay server turn:: no allocation (not of the form turn:HOST:PORT)\n"));
  // The reports go into the document as they came, with unset members left out. A reader tells the
  // states apart by which of allocation, doubt and failure is there.
  EXPECT_EQ(json::write(status_json(status).relays),
            R"([{"server":"turn:192.0.2.9:3478","allocation":"turn:192.0.2.9:5"},)"
            R"({"server":"turn:192.0.2.8:3478","allocation":"turn:192.0.2.8:6",)"
            R"("doubt":"the server did not answer a refresh"},)"
            R"({"server":"turn:relay.example:3478","failure":"the server did not answer"},)"
            R"({"server":"turn:","failure":"not of the form turn:HOST:PORT"}])");
}

TEST(NodeStatus, TheDocumentKeepsItsOrderAndLeavesOutWhatIsUnknown) {
  // With nothing known, the nullable members show as null, the two lists as empty, and the
  // optional members are gone.
  EXPECT_EQ(json::write(status_json({})),
            R"({"running":false,"pid":null,"net_up":null,"pump_heartbeat_ms":null,)"
            R"("managed_by":null,"managed_active":null,"subnets":[],"local_endpoints":[]})");

  NodeStatus status = running_node();
  // The daemon gave no net reply, so net_up is true while the address, relay and peer members are
  // all missing. The pid is written as text, "42", not as a number.
  EXPECT_EQ(json::write(status_json(status)),
            R"({"running":true,"pid":"42","net_up":true,"pump_heartbeat_ms":910000,)"
            R"("managed_by":null,"managed_active":null,)"
            R"("subnets":[{"name":"lab","nodes":2,"endpoints":3}],)"
            R"("local_endpoints":[{"id":"bob","state":"live_agent","address":null,"ready":false,)"
            R"("alive":true,"unbound":false}],"broker_image":"0.67.0","broker_stale":true,)"
            R"("coordinator_image":"0.69.0","coordinator_stale":true,)"
            R"("stall_evict_count":2,"stall_evict_last_ms":5})");

  // Default values are enough here, since only the places of the members are compared. The closing
  // quote in the search text keeps peer_health from matching peer_health_verdict.
  status.project_index.emplace();
  status.peer_health.emplace();
  const std::string written = json::write(status_json(status));
  EXPECT_LT(written.find("\"stall_evict_last_ms\""), written.find("\"project_index\""));
  EXPECT_LT(written.find("\"project_index\""), written.find("\"peer_health\""));
  EXPECT_LT(written.find("\"peer_health\""), written.find("\"peer_health_verdict\""));

  status.project_index.reset();
  status.peer_health.reset();
  // This replaces all the broker facts, so the coordinator and stall members go as well. The query
  // was answered without an image, which leaves broker_image out and makes broker_stale the last
  // member, right after the endpoints.
  status.broker = {.running = true, .image_answered = true};  // An older daemon.
  EXPECT_THAT(json::write(status_json(status)), ::testing::EndsWith(R"(}],"broker_stale":true})"));
}

// A daemon that answers on no socket that this command reaches still runs, as the text says too.
TEST(NodeStatus, TheDocumentTellsOfADaemonOutOfReach) {
  // The broker is left as not running, so the recorded pid is all that either view can go by.
  const NodeStatus status{.recorded_pid = 41, .recorded_elsewhere = true};
  EXPECT_THAT(status_text(status, now_ms), StartsWith("daemon: running (pid 41) in another"));
  EXPECT_THAT(json::write(status_json(status)),
              StartsWith(R"({"running":true,"pid":"41","out_of_reach":true,"net_up":null,)"));
}

// Both checks compare the whole text, so a member that is renamed, moved, added or written as
// another type fails here.
TEST(NodeStatus, TheDocumentKeepsEveryMemberItsOrderAndItsType) {
  NodeStatus status = running_node();
  status.managed_active = true;
  status.subnets.push_back({"home", {}});
  status.endpoints.push_back({.id = "cli@box"_perch,
                              .type = protocol::EndpointType::from_tag("listener"),
                              .address = "127.0.0.1:9",
                              .ready = true,
                              .unbound = true});
  // An entry with no type set stays in the list, and its state is written as corrupt.
  status.endpoints.push_back({.id = "cat"_perch});  // Its record cannot be read.
  status.project_index = {.generated_ms = 3, .source_generation = "g1", .last_error = "no git"};
  status.peer_health = {.peers_total = 2, .live_peers = 1, .connected = {"aa"}};
  status.peer_health->failing["bb"] = "dial";
  // A disabled network gives net_up false and lets the bind failure through. The address and the
  // peers are still written, because add_address takes any reply, whatever enabled says.
  status.broker.net = {
      .enabled = false,
      .node_id_hex = "ab",
      .addr = *json::parse(R"({"addrs":[{"Relay":"r1"}]})"),
      .peers = *json::parse(R"([{"node":"aa","addr":{"addrs":[{"Ip":"192.0.2.2:7"}]}}])"),
      .bind_failure = "no socket"};
  // Both checks below share this start, which ends at broker_stale. What changes between them may
  // touch only members that come later.
  const std::string head =
      R"({"running":true,"pid":"42","net_up":false,"net_bind_failure":"no socket",)"
      R"("pump_heartbeat_ms":910000,)"
      R"("managed_by":"systemd --user","managed_active":true,"subnets":[{"name":"lab",)"
      R"("nodes":2,"endpoints":3},{"name":"home","nodes":0,"endpoints":0}],)"
      R"("local_endpoints":[{"id":"bob","state":"live_agent","address":null,"ready":false,)"
      R"("alive":true,"unbound":false},{"id":"cli@box","state":"listener",)"
      R"("address":"127.0.0.1:9","ready":true,"alive":false,"unbound":true},)"
      R"({"id":"cat","state":"corrupt","address":null,"ready":false,"alive":false,)"
      R"("unbound":false}],"broker_image":"0.67.0","broker_stale":true,)";
  EXPECT_EQ(json::write(status_json(status)),
            head +
                R"("coordinator_image":"0.69.0",)"
                R"("coordinator_stale":true,"stall_evict_count":2,"stall_evict_last_ms":5,)"
                R"("project_index":{"generated_ms":3,"source_generation":"g1",)"
                R"("pending_refresh":false,"last_run_ms":0,"last_duration_ms":0,)"
                R"("last_error":"no git","endpoints":0,"projects":0,"cwds":0,"cwd_cache_hits":0,)"
                R"("cwd_cache_misses":0,"stale_reads":0,"repairs":0,)"
                R"("last_cycle":{"branch_enumerations":0,"tree_scans":0,"derivations":0},)"
                R"("cumulative":{"branch_enumerations":0,"tree_scans":0,"derivations":0}},)"
                R"("peer_health":{"peers_total":2,"live_peers":1,"connected":["aa"],)"
                R"("failing":{"bb":"dial"}},"peer_health_verdict":"idle",)"
                R"("self_addr":{"addrs":[{"Relay":"r1"}]},"home_relay":"r1","node_id_hex":"ab",)"
                R"("peer_paths":[{"node":"aa","path":"direct 192.0.2.2:7"}]})");

  // enabled stays false by default and the bind failure is the same, so the shared start still
  // holds. The null address takes self_addr and home_relay away, while peer_paths remains as an
  // empty list.
  status.broker.net = ipc::NetStatusReply{.bind_failure = "no socket"};  // No address, no peer.
  // A coordinator at the installed version has coordinator_stale written as false, not left out.
  status.broker.coordinator_version = product_version;
  status.peer_health.reset();
  status.project_index.reset();
  EXPECT_EQ(json::write(status_json(status)),
            head + R"("coordinator_image":")" + std::string(product_version) +
                R"(","coordinator_stale":false,"stall_evict_count":2,"stall_evict_last_ms":5,)"
                R"("peer_paths":[]})");
}

}  // namespace
}  // namespace kiv::cli
