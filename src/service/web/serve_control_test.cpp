/*
 * Checks the JSON form of serve messages and the effects of requests on a temporary home. Requests
 * go straight to handle or apply_at, so no daemon or socket is involved. The reaping test also
 * depends on apply using a fixed early time while the reaper reads the real clock.
 */
#include "service/web/serve_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/os/file.h"
#include "core/home/testing/test_home.h"

namespace kiv::web {
namespace {

using ::testing::HasSubstr;

// The text must be valid JSON, since value() is taken unchecked; a failed result then concerns the
// message's shape.
Result<ServeRequest> read_request(std::string_view text) {
  return json::from_value<ServeRequest>(json::parse(text).value());
}

TEST(ServeMessages, ReadAsTheirWritersMeanThem) {
  // Covers three reading rules at once: the last of two equal keys wins, "op" need not come first,
  // and an unknown key is ignored.
  const auto add = read_request(R"({"path":"/a","op":"add","path":"/b","extra":1})");
  ASSERT_TRUE(add);
  const auto& fields = std::get<ServeRequest::Add>(*add);
  EXPECT_EQ(fields.path, "/b");
  EXPECT_EQ(fields.as_name, std::nullopt);
  EXPECT_TRUE(read_request(R"({"op":"list","path":"/x"})"));
  EXPECT_TRUE(read_request(R"({"op":"lan_bootstrap","port":null})"));
  EXPECT_TRUE(read_request(R"({"op":"attach","path":"/a","ttl_ms":0})"));
  // In turn: no ttl_ms, no audience, an op in the wrong case, and a port above 65535, the limit of
  // its 16-bit field.
  for (const std::string_view unreadable :
       {R"({"op":"attach","path":"/a"})", R"({"op":"add_scoped","path":"/a","ttl_ms":1})",
        R"({"op":"Add","path":"/a"})", R"({"op":"lan_bootstrap","port":70000})"}) {
    EXPECT_FALSE(read_request(unreadable)) << unreadable;
  }
  // Every field is written, an absent one as null.
  EXPECT_EQ(json::write(ServeRequest{ServeRequest::Add{.path = "/a"}}),
            R"({"op":"add","path":"/a","as_name":null,"origin":null})");
  EXPECT_TRUE(json::from_value<ServeResult>(json::parse(R"({"outcome":"lan_stopped"})").value()));
  EXPECT_FALSE(json::from_value<ServeResult>(json::parse(R"({"outcome":"lan_refused"})").value()));
}

struct Control : ::testing::Test {
  home::testing::TestHome home;

  Result<ServeResult> apply(ServeRequest request) { return apply_at(home, request, 1000); }
};

TEST_F(Control, RefusalsLeaveTheRegistryAsItWas) {
  json::Value unknown = json::parse(R"({"op":"remove","name_or_id":"nosuch"})").value();
  const ServeResult refused = handle(unknown, home);
  EXPECT_EQ(std::get<ServeResult::Refused>(refused).error, "SERVE_NOT_FOUND: nosuch");
  json::Value listed = json::parse(R"({"op":"list"})").value();
  EXPECT_TRUE(std::get<ServeResult::Listed>(handle(listed, home)).entries.empty());
  EXPECT_FALSE(os::exists(serving_registry_file_in(home.root())));

  // An attachment whose name will not do leaves no snapshot behind.
  home.dir.write("a.txt", "abc");
  // The name is refused only after the snapshot has been written, so the empty directory below
  // shows that attach rolled it back.
  const auto unnamed = apply(
      ServeRequest{ServeRequest::Attach{.path = home / "a.txt", .as_name = "a/b", .ttl_ms = 5}});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().text, "invalid served name");
  EXPECT_TRUE(home.dir.names("serve/snapshots").empty());
}

TEST_F(Control, TheReapDeletesTheSnapshotsOfExpiredAttachmentsOnly) {
  home.dir.write("a.txt", "abc");
  home.dir.write("kept.txt", "k");
  // Added at time 1000 with a lifetime of 1 ms, so it has long expired by the reaper's clock.
  const auto attached =
      apply(ServeRequest{ServeRequest::Attach{.path = home / "a.txt", .ttl_ms = 1}});
  ASSERT_TRUE(attached);
  EXPECT_EQ(std::get<ServeResult::Attached>(*attached).bytes, 3u);
  // Has no lifetime and refers to the original file, so both the entry and the file must survive
  // the reap.
  ASSERT_TRUE(apply(ServeRequest{ServeRequest::Add{.path = home / "kept.txt"}}));
  ASSERT_EQ(home.dir.names("serve/snapshots").size(), 1u);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(reap_expired_entries(home));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, HasSubstr("SERVE_REAP: reaped 1 expired entries, freed 3 bytes"));
  EXPECT_TRUE(home.dir.names("serve/snapshots").empty());
  const auto left = apply(ServeRequest{ServeRequest::List{}});
  ASSERT_EQ(std::get<ServeResult::Listed>(*left).entries.size(), 1u);
  EXPECT_TRUE(os::exists(home / "kept.txt"));

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(reap_expired_entries(home));  // Nothing more: no line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kiv::web
