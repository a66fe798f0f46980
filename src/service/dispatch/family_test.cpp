/*
 * Tries first lines against the table of signs, without a broker or a node, and compares families
 * by their log names. The endpoint is tested apart from that, for a family that is given, so those
 * lines need not fit the family's signs.
 */
#include "service/dispatch/family.h"

#include <optional>
#include <string>
#include <tuple>

#include "base/json/json.h"
#include "base/os/testing/results.h"

namespace kiv::dispatch {
namespace {

TEST(Family, IsToldByTheFirstLine) {
  // `kind` must match exactly, case included; 7 is no string and counts as no kind, but an empty
  // string is one. Members count by presence, so a null `sync_id` still tells Sync. Where two
  // `request` rows fit, the earlier wins: Sync before Attach, Attach before Rest, Rest before
  // DigestPull.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"kind":"row"})", "Notif"},
      {R"({"kind":"Row"})", "Unknown"},
      {R"({"kind":"serve_for"})", "Web"},
      {R"({"kind":"knock-answer"})", "Answer"},
      {R"({"kind":"seal_enrollment"})", "Seal"},
      {R"({"kind":"status_query"})", "Update"},
      {R"({"kind":"request","sync_id":null,"session_id":1})", "Sync"},
      {R"({"kind":"request","endpoint":"a","event":"wake","session_id":1})", "Attach"},
      {R"({"kind":"request","endpoint":"a","event":"wake","digest_pull":1})", "Rest"},
      {R"({"kind":"request","owner":"a","shell_ref":"b"})", "ShellLink"},
      {R"({"kind":"request","serve_probe":"home"})", "ServeProbe"},
      {R"({"kind":"request","endpoint":"a","digest_pull":1})", "DigestPull"},
      {R"({"kind":"request","endpoint":"a"})", "Unknown"},
      {R"({"kind":7,"target":"a","op_id":1})", "WanMsg"},
      {R"({"kind":"","target":"a","op_id":1})", "Unknown"},
      {R"({"subnet":"home","instance":{}})", "Registry"},
      {R"({"subnet":"home","node":"n","label":"l"})", "Registry"},
      {R"({"subnet":"home","node":"n"})", "Unknown"},
      {R"(["target","op_id"])", "Unknown"},
  };
  for (const auto& [line, family] : cases) {
    EXPECT_EQ(family_name(classify_first_line(os::testing::must(json::parse(line)))), family)
        << line;
  }
}

TEST(Family, NamesTheEndpointThatItsFirstLineAddresses) {
  // The digest pull carries an `endpoint` and the knock a `target`, but their rows name no
  // endpoint member, so nothing is given. An empty name counts as none too.
  const std::tuple<StreamFamily, const char*, std::optional<std::string>> cases[] = {
      {StreamFamily::wan_msg, R"({"target":"bob","op_id":1})", "bob"},
      {StreamFamily::attach, R"({"kind":"request","endpoint_id":"bob"})", "bob"},
      {StreamFamily::rest, R"({"kind":"request","endpoint":"bob"})", "bob"},
      {StreamFamily::shell_link, R"({"kind":"request","owner":"bob"})", "bob"},
      {StreamFamily::shell_link, R"({"kind":"request","owner":""})", std::nullopt},
      {StreamFamily::digest_pull, R"({"kind":"request","endpoint":"bob"})", std::nullopt},
      {StreamFamily::knock, R"({"kind":"knock","target":"bob"})", std::nullopt},
  };
  for (const auto& [family, line, endpoint] : cases) {
    EXPECT_EQ(addressed_endpoint(family, os::testing::must(json::parse(line))), endpoint) << line;
  }
}

}  // namespace
}  // namespace kiv::dispatch
