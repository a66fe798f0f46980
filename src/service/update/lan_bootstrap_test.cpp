/*
 * Tests the listener from the inside out: first the choice of port, then the gate on states held
 * in memory, then the answers to single requests without a socket, and last a real listener on
 * loopback. Gated starts as a state that the gate accepts, and each refusal case spoils one part
 * of it. Answers skips the gate and calls answer with a ServedSet made by hand over artifact files
 * in a temporary directory. The last test has to stage and apply a set before start, since the
 * gate then reads the home's release cache.
 */
#include "service/update/lan_bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/os/file.h"
#include "base/os/socket.h"
#include "base/os/testing/temp_dir.h"
#include "base/text/ascii.h"
#include "service/update/testing/signer.h"

namespace kiv::update::lan {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(LanBootstrap, ThePortComesFromTheEnvironmentThenTheSettings) {
  struct Case {
    std::optional<std::uint16_t> configured;
    std::optional<std::string_view> environment;
    std::uint16_t port;
  };
  // 70000 is above 65535, the most that a 16-bit port holds, so it counts as no port and 5470
  // results. A 0 in the environment is passed over for the configured 6001, but a configured 0 is
  // kept, as the last row shows.
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, std::nullopt, 5470},
           {6001, std::nullopt, 6001},
           {6001, " +6000 ", 6000},
           {6001, "0", 6001},
           {std::nullopt, "", 5470},
           {std::nullopt, "+", 5470},
           {std::nullopt, "-5", 5470},
           {std::nullopt, "70000", 5470},
           {std::nullopt, "60x", 5470},
           {0, "x", 0},
       }) {
    EXPECT_EQ(resolve_port(c.configured, c.environment), c.port)
        << c.environment.value_or("(unset)");
  }
}

// A state that the gate accepts, with open members so that a case can change one before it calls
// gate. Members are initialized in the order of declaration, so signer must stay above set, and
// set above staged.
struct Gated {
  testing::Signer signer;
  VerifyPolicy policy;
  SignedUpdateSet set;
  std::optional<StagedUpdate> staged;
  std::optional<AppliedRecord> applied = Applied{3};
  std::string sha = crypto::sha256_hex("exe");

  // The three parts of the gate's question agree here: "exe" is what the set signs and what sha
  // digests, and 3 is the version both signed and applied.
  Gated() : set(signer.sign_set(3, "exe")), staged(StagedUpdate{StagedUpdate::Kind::set, set}) {
    // Filed under the signer's own id, because the signature check looks a key up by the key_id
    // that the metadata names.
    policy.keys[signer.key_id] = *parse_verifying_key(signer.public_hex());
  }
  // Reads staged and not set, so a case that spoils the signed text has to change
  // staged->signed_release.
  Refusable<ServedSet> gate() const { return set_gate(staged, applied, sha, this_triple, policy); }
};

// Besides the accepted state, this pins which of three refusals a fault leads to: no usable signed
// set, a digest that differs, or a set that is not recorded as applied.
TEST(LanBootstrap, TheGateWantsTheRunningBytesToBeTheAppliedSignedSet) {
  const Gated good;
  const auto served = good.gate();
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->version, 3u);
  EXPECT_EQ(served->shas.at(std::string(this_triple)), good.sha);
  // Pins the indented form of the sidecar, with metadata_json as its first field.
  EXPECT_THAT(served->sidecar, StartsWith("{\n  \"metadata_json\": "));

  // Digests are compared without regard to case.
  Gated upper;
  // Here the running executable's digest is in capitals; the Answers fixture does the same to a
  // signed one.
  upper.sha = text::ascii_upper(upper.sha);
  EXPECT_TRUE(upper.gate());

  // Builds a fresh Gated for each call, so no change leaks into the next case. An unexpected
  // approval comes back as "served" and so shows up in the failure text.
  const auto refusal = [](auto change) {
    Gated gated;
    change(gated);
    const auto outcome = gated.gate();
    return outcome ? std::string("served") : outcome.error();
  };
  const std::string unsigned_exe = "LAN_BOOTSTRAP_REFUSED:unsigned-exe";
  EXPECT_EQ(refusal([](Gated& g) { g.staged.reset(); }), unsigned_exe);
  EXPECT_EQ(refusal([](Gated& g) { g.staged->kind = StagedUpdate::Kind::single; }), unsigned_exe);
  EXPECT_EQ(refusal([](Gated& g) { g.policy.keys.clear(); }), unsigned_exe);
  // The added blank leaves the JSON's meaning as it was, but the signature covers the exact bytes
  // of the text.
  EXPECT_EQ(refusal([](Gated& g) { g.staged->signed_release.metadata_json += " "; }), unsigned_exe);
  // This text is newly signed, yet its artifacts map is empty, so there is no digest for this
  // platform to compare with.
  EXPECT_EQ(refusal([](Gated& g) {
              g.staged->signed_release = g.signer.sign(R"({"version":3,"channel":"stable",)"
                                                       R"("expires_at_ms":0,"key_id":"test-key",)"
                                                       R"("artifacts":{}})");
            }),
            unsigned_exe);
  EXPECT_EQ(refusal([](Gated& g) { g.sha = crypto::sha256_hex("other"); }),
            "LAN_BOOTSTRAP_REFUSED:sha-mismatch");
  // With 63 of 64 digits left, a matching prefix must not pass for a match.
  EXPECT_EQ(refusal([](Gated& g) { g.sha.pop_back(); }), "LAN_BOOTSTRAP_REFUSED:sha-mismatch");
  const std::string not_applied = "LAN_BOOTSTRAP_REFUSED:set-not-applied";
  EXPECT_EQ(refusal([](Gated& g) { g.applied.reset(); }), not_applied);
  EXPECT_EQ(refusal([](Gated& g) { g.applied = Applied{2}; }), not_applied);
  // The version is the right one, but a pending record does not count as applied.
  EXPECT_EQ(refusal([](Gated& g) { g.applied = AppliedPending{.version = 3}; }), not_applied);
}

constexpr std::string_view windows = "x86_64-pc-windows-msvc";

// Calls answer directly on two artifacts, this platform's and a Windows one, so that both forms of
// file name are covered. The sidecar is a plain marker text, which must come back unchanged.
class Answers : public ::testing::Test {
 protected:
  Answers() {
    // ASSERT macros cannot be used in a constructor, so a write that fails here surfaces only in
    // the tests that read the file.
    std::ignore = os::create_directories(cache.root() / "artifacts");
    for (const std::string_view triple : {this_triple, windows}) {
      // The bytes differ by triple, so an answer with the wrong platform's artifact is noticed.
      const std::string bytes = fmt::format("bytes of {}", triple);
      std::ignore = os::write_file(cache.artifact_path_for_platform(triple), bytes);
      served.shas[std::string(triple)] = crypto::sha256_hex(bytes);
    }
    // A digest signed in capitals is still this artifact's.
    auto& own = served.shas[std::string(this_triple)];
    own = text::ascii_upper(own);
  }

  // The target goes in raw, with its query and percent escapes, so splitting the path is part of
  // what is tested.
  http::Response get(std::string target, std::string method = "GET") const {
    return answer(cache, served, "http://10.0.0.5:5470",
                  {.method = std::move(method), .target = std::move(target)});
  }
  // Gathers a body that is either a whole string or a source called piece by piece. A failed piece
  // ends the loop and gives "<broken off>", so a stream cut short cannot pass for a complete,
  // shorter body.
  static std::string body(const http::Response& response) {
    if (const auto* whole = std::get_if<std::string>(&response.body)) return *whole;
    std::string streamed;
    while (auto piece = std::get<http::BodySource>(response.body)()) {
      // An empty optional inside a successful result marks the regular end.
      if (!*piece) return streamed;
      streamed += **piece;
    }
    return "<broken off>";
  }

  // Must stay above cache, whose path is taken from it; the reverse order of destruction also
  // keeps the directory until cache is gone.
  os::testing::TempDir dir;
  ReleaseCache cache{dir.path() / "releases"};
  ServedSet served{.own_triple = std::string(this_triple), .sidecar = "{signed}", .version = 3};
};

TEST_F(Answers, RoutesTheFewPathsItServes) {
  const std::string own(this_triple);
  // The answer to an unknown path is the same text everywhere, so this one serves as the reference
  // for the 404 rows below.
  const std::string not_found = body(get("/"));
  EXPECT_THAT(not_found, StartsWith("NOT_FOUND: the kiv LAN bootstrap listener serves only"));
  struct Case {
    std::string target;
    std::uint16_t status;
    std::string body;
  };
  const std::string index = body(get("/install"));
  // Empty segments and the query are ignored, so "//install//?x=1" gives the index, but escapes
  // are not decoded: "/%62in" is not "/bin". The file name must suit the triple, with ".exe" for
  // Windows alone. A well-formed triple without an artifact is named in the answer, while one with
  // a blank or a percent sign gets the general text and is not echoed.
  for (const Case& c : std::initializer_list<Case>{
           {"/install/", 200, index},
           {"//install//?x=1", 200, index},
           {"/bin", 404, not_found},
           {"/%62in/" + own + "/kiv", 404, not_found},
           {"/bin/" + own + "/kiv?download=1", 200, "bytes of " + own},
           {"/bin/" + own + "/kiv.exe", 404, not_found},
           {fmt::format("/bin/{}/kiv", windows), 404, not_found},
           {fmt::format("/bin/{}/kiv.exe", windows), 200, fmt::format("bytes of {}", windows)},
           {fmt::format("/bin/{}/kiv.exe.release.json", windows), 200, "{signed}"},
           {"/bin/" + own + "/kiv.release.json", 200, "{signed}"},
           {"/bin/aarch64-unknown-linux-gnu/kiv", 404,
            "LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:aarch64-unknown-linux-gnu:missing\n"},
           {"/bin/aarch64-unknown-linux-gnu/kiv.release.json", 404,
            "LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:aarch64-unknown-linux-gnu:missing\n"},
           {"/install/aarch64-unknown-linux-gnu", 404,
            "LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:aarch64-unknown-linux-gnu:missing\n"},
           {"/bin/a b/kiv", 404, not_found},
           {"/install/a%20b", 404, not_found},
       }) {
    const http::Response response = get(c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(body(response), c.body) << c.target;
  }
  // The triples come in the map's ascending order, "x86_64-p" before "x86_64-u". The second is
  // written out, so the test expects this_triple to be the Linux one.
  EXPECT_EQ(index,
            "# kiv bootstrap — pick YOUR platform's triple (this page never guesses it)\n#\n"
            "http://10.0.0.5:5470/install/x86_64-pc-windows-msvc\n"
            "http://10.0.0.5:5470/install/x86_64-unknown-linux-gnu\n"
            "#\n# Each page carries that triple's sha256 and the install one-liner.\n");
}

TEST_F(Answers, OnlyGetAndHeadAndHeadSendsNoBody) {
  const http::Response posted = get("/install", "POST");
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(posted.headers, (http::Headers{{"allow", "GET, HEAD"}}));
  EXPECT_EQ(body(posted), "GET only\n");

  const http::Response head = get(fmt::format("/bin/{}/kiv", this_triple), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.head);
  // A HEAD answer carries the length that a GET would send, here the size of the artifact file.
  const std::string size = fmt::to_string(fmt::format("bytes of {}", this_triple).size());
  EXPECT_EQ(head.headers, (http::Headers{{"content-type", "application/octet-stream"},
                                         {"content-length", size}}));
}

TEST_F(Answers, AnArtifactChangedSinceTheStartIsNotServed) {
  // The digests in served were taken in the constructor, so the file now differs from what was
  // signed. The removal below covers the other reason, a file that is gone.
  std::ignore = os::write_file(cache.artifact_path_for_platform(windows), "changed");
  const http::Response altered = get(fmt::format("/bin/{}/kiv.exe", windows));
  EXPECT_EQ(altered.status, 404);
  EXPECT_EQ(body(altered),
            fmt::format("LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:{}:sha-mismatch\n", windows));
  std::ignore = os::remove_file(cache.artifact_path_for_platform(this_triple));
  EXPECT_EQ(body(get(fmt::format("/bin/{}/kiv", this_triple))),
            fmt::format("LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:{}:missing\n", this_triple));
}

TEST_F(Answers, EachPageSaysHowToFetchAndInstallItsTriple) {
  // Still in capitals, as the fixture left it: the page prints the signed digest as it stands.
  const std::string sha = served.shas.at(std::string(this_triple));
  EXPECT_EQ(body(get(fmt::format("/install/{}", this_triple))),
            fmt::format("# kiv bootstrap — {0}\n#\n"
                        "# 1. download the binary and its provenance sidecar:\n"
                        "curl -fsSLO http://10.0.0.5:5470/bin/{0}/kiv\n"
                        "curl -fsSLO http://10.0.0.5:5470/bin/{0}/kiv.release.json\n"
                        "chmod +x ./kiv\n#\n"
                        "# 2. install it, refusing anything but these exact bytes:\n"
                        "./kiv install --expect-sha256 {1} --release-json ./kiv.release.json\n#\n"
                        "# The install prints the sha256 of what you downloaded BEFORE it "
                        "verifies.\n"
                        "# Compare that line against the serving machine's own start line:\n"
                        "#   sha256 {0} {1}\n"
                        "# Two machines, one LAN, one human comparing two lines — that is the "
                        "anchor.\n",
                        this_triple, sha));
  // The first text ends in "\n#\n" right after the download, which shows that no chmod line
  // follows on Windows.
  const std::string page = body(get(fmt::format("/install/{}", windows)));
  EXPECT_THAT(page, HasSubstr(fmt::format(
                        "Invoke-WebRequest -Uri http://10.0.0.5:5470/bin/{}/kiv.exe.release.json "
                        "-OutFile .\\kiv.exe.release.json\n#\n",
                        windows)));
  EXPECT_THAT(page, HasSubstr(".\\kiv.exe install --expect-sha256 "));
}

TEST(LanBootstrap, StartsOnceStopsAndStartsAgain) {
  const os::testing::TempDir home;
  const testing::Signer signer;
  const Path exe = home.path() / "kiv";
  ASSERT_TRUE(os::write_file(exe, "exe"));
  const ReleaseCache cache = ReleaseCache::of_home(home.path());
  // The set, the staged artifact and the file at exe all hold "exe", and version 3 is recorded as
  // applied, which is what the gate will compare.
  ASSERT_TRUE(
      cache.stage_update_set(signer.sign_set(3, "exe"), {{std::string(this_triple), "exe"}}));
  ASSERT_TRUE(cache.record_applied_state(Applied{3}));
  VerifyPolicy policy;
  policy.keys[signer.key_id] = *parse_verifying_key(signer.public_hex());

  LanBootstrap listener(home.path());
  EXPECT_FALSE(listener.status());
  EXPECT_FALSE(listener.stop());
  // Port 0 lets the system pick a free one, so the result must report the port that was really
  // bound.
  const auto up = listener.start(0, policy, exe);
  ASSERT_TRUE(up) << up.error();
  EXPECT_FALSE(up->already_up);
  EXPECT_NE(up->port, 0);
  EXPECT_EQ(up->url, origin(up->port) + "/install");
  EXPECT_EQ(up->binder, exe);
  EXPECT_EQ(up->shas, (std::vector<std::pair<std::string, std::string>>{
                          {std::string(this_triple), crypto::sha256_hex("exe")}}));

  // Asks for another port on purpose: the running listener keeps its own.
  const auto again = listener.start(1, policy, exe);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_up);
  EXPECT_EQ(again->port, up->port);
  EXPECT_TRUE(listener.status()->already_up);

  // Every interface, so loopback too.
  auto socket =
      os::Socket::connect_tcp(fmt::format("127.0.0.1:{}", up->port), std::chrono::seconds(5));
  ASSERT_TRUE(socket);
  // An HTTP/1.0 connection is not kept open by default, so the read below can end when the server
  // closes it.
  ASSERT_TRUE(
      os::write_all(socket->fd(), "GET /bin/x86_64-unknown-linux-gnu/kiv HTTP/1.0\r\n\r\n"));
  EXPECT_THAT(*os::read_to_end(socket->fd(), SIZE_MAX, std::chrono::seconds(5)),
              HasSubstr("\r\n\r\nexe"));

  EXPECT_TRUE(listener.stop());
  EXPECT_FALSE(listener.status());
  // Binding the same port again shows that stop released it.
  const auto rebound = listener.start(up->port, policy, exe);
  ASSERT_TRUE(rebound) << rebound.error();
  EXPECT_EQ(rebound->port, up->port);
}

}  // namespace
}  // namespace kiv::update::lan
