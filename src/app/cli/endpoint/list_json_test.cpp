/*
 * Pins the exact JSON text of the listing document by comparing whole strings, so a renamed,
 * moved, added or dropped member makes the test fail. A hand-built listing pairs rows that have
 * many members with rows that have few, which shows both null and left-out members. The document
 * is written for a caller with a record, for one without, and for no caller with an empty listing.
 * The home has to hold bob's perch first, since the caller's part is read from there and not from
 * the listing.
 */
#include <string>

#include <gtest/gtest.h>

#include "app/cli/endpoint/list.h"
#include "base/json/json.h"
#include "core/home/testing/test_home.h"

namespace kiv::cli {
namespace {

using home::testing::TestHome;

endpoint::Listing full_listing(const TestHome& home) {
  peer::ResourceRow remote;
  remote.id = "carol"_perch;
  // Differs from the listing's own node 'a', so the advertised status must come through unchanged.
  remote.node = protocol::testing::node_id('c');
  remote.node_label = "desk";
  remote.status = peer::Status::active;
  remote.resources = "reviews";
  remote.endpoint_type = protocol::EndpointType::from_tag("agent");
  // Two projects, to show that just the first, "p1", reaches the document.
  remote.recent_projects = {"p1", "p2"};
  // Sets the id and node alone, so its expected JSON shows the defaults: Offline, two nulls, and
  // neither "endpoint_type" nor "project".
  peer::ResourceRow bare;
  bare.id = "dave"_perch;
  bare.node = protocol::testing::node_id('d');
  const home::PerchEntry bob{
      .id = "bob"_perch, .type = protocol::EndpointType::Kind::live_agent, .alive = true};
  // Unbound and later listed without info or project, so the expected row has no "activity",
  // "project" or "host_error".
  const home::PerchEntry cli{.id = "cli@box"_perch,
                             .type = protocol::EndpointType::from_tag("listener"),
                             .address = "127.0.0.1:9",
                             .ready = true,
                             .unbound = true};
  return {.own_node = protocol::testing::node_id('a'),
          .local = {{.entry = bob,
                     .perch = home.perch("bob"),
                     .info = home::InfoJson{.faults = {.host_error = "no adapter"}},
                     .project = context::ProjectRef{.id = "kiv"}},
                    {.entry = cli, .perch = home.perch("cli@box")}},
          .subnets = {{"lab", {remote, bare}}, {"home", {}}},
          .unlisted = {{.id = "erin",
                        .node = "ee",
                        .provenance = "recent-traffic",
                        .evidence = "sent 1",
                        .presence = peer::Presence::busy},
                       {.id = "fred", .provenance = "admits-inbound", .evidence = "rule"}}};
}

TEST(EndpointListJson, TheDocumentKeepsEveryMemberItsOrderAndItsType) {
  const TestHome home;
  // Feeds the caller's part, whereas the local row comes from full_listing. That is why the same
  // endpoint is expected with status "ready_agent" in one and state "live_agent" in the other, and
  // why the host error is given in both places.
  home.make_perch("bob", {.resources = "reviews",
                          .faults = {.psyche_host_error = home::PsycheHostError{"gone", "noon", 2},
                                     .psyche_role_absent = home::PsycheRoleAbsent{"dream", "dawn"},
                                     .host_error = "no adapter"},
                          .hosting = {.translation_fault = "crashed"}});
  const endpoint::Listing listing = full_listing(home);
  // Everything after "self" is independent of the caller, so two expectations share it.
  const std::string rest =
      R"("subnets":[{"name":"lab","endpoints":[{"id":"carol",)"
      R"("node":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
      R"("node_label":"desk","status":"Active","resources":"reviews","endpoint_type":"agent",)"
      R"("project":"p1"},{"id":"dave",)"
      R"("node":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",)"
      R"("node_label":null,"status":"Offline","resources":null}]},{"name":"home",)"
      R"("endpoints":[]}],"local":[{"id":"bob","state":"live_agent","address":null,)"
      R"("ready":false,"alive":true,"unbound":false,"project":"kiv","activity":"busy",)"
      R"("host_error":"no adapter"},{"id":"cli@box","state":"listener",)"
      R"("address":"127.0.0.1:9","ready":true,"alive":false,"unbound":true}],)"
      R"("unlisted":[{"id":"erin","node":"ee","provenance":"recent-traffic",)"
      R"("state":"UNLISTED","evidence":"sent 1","presence":"busy"},{"id":"fred","node":null,)"
      R"("provenance":"admits-inbound","state":"UNLISTED","evidence":"rule",)"
      R"("presence":null}]})";
  // The j delimiter is needed where the expected text itself contains a closing parenthesis
  // followed by a quote, as after "noon": that pair would end a plain raw string.
  EXPECT_EQ(json::write(listing_json(home, listing, "bob")),
            R"({"self":{"id":"bob","status":"ready_agent","ready":false,"alive":true,)"
            R"("unbound":false,"description":"reviews",)"
            R"j("psyche_host_error":"gone (2 attempts; noon)",)j"
            R"j("psyche_role_absent":"no [session.dream] role declared — psyche turns )j"
            R"j(skipped (since dawn)","translation_fault":"crashed","host_error":"no adapter"},)j" +
                rest);
  // No perch was made for "ghost", so its members are null or missing.
  EXPECT_EQ(json::write(listing_json(home, listing, "ghost")),
            R"({"self":{"id":"ghost","status":null,"ready":null,"alive":null,"unbound":false,)"
            R"("description":null,"psyche_host_error":null},)" +
                rest);
  EXPECT_EQ(json::write(listing_json(home, {}, std::nullopt)),
            R"({"self":null,"subnets":[],"local":[],"unlisted":[]})");
}

}  // namespace
}  // namespace kiv::cli
