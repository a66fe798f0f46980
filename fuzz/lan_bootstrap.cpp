// Requests that any host of the local network can send to the bootstrap listener, answered by the
// handler that the listener runs, over a cache that holds one platform's artifact, another's with
// the wrong bytes, and a file beside them. The input is a request line and its headers. What is
// served is exactly the signed artifact, or the signed set; nothing else of the cache leaves it.
#include "service/update/lan_bootstrap.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/crypto/hash.h"
#include "base/os/testing/temp_dir.h"
#include "check.h"
#include "http_input.h"

using namespace kiv;

namespace {

constexpr std::string_view artifact =
    "\x7f"
    "ELF the executable of this platform";
constexpr std::string_view secret = "SECRET-BESIDE-THE-ARTIFACTS";
constexpr std::string_view other_triple = "aarch64-unknown-linux-gnu";

struct Fixture {
  os::testing::TempDir dir;
  update::ReleaseCache cache{dir / "releases"};
  update::lan::ServedSet served;

  Fixture() {
    const update::SignedUpdateSet set{R"({"version":7})", std::string(128, '0')};
    const std::map<std::string, std::string> artifacts{
        {std::string(update::this_triple), std::string(artifact)},
        {std::string(other_triple), "not what was signed"}};
    FUZZ_CHECK(cache.stage_update_set(set, artifacts).has_value());
    dir.write("releases/secret", secret);
    dir.write("secret", secret);
    served = {.own_triple = std::string(update::this_triple),
              .sidecar = update::lan::sidecar_body(set),
              .version = 7,
              .shas = {{std::string(update::this_triple), crypto::sha256_hex(artifact)},
                       {std::string(other_triple), crypto::sha256_hex(artifact)}}};
  }
};

const Fixture& fixture() {
  static const Fixture made;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& here = fixture();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const http::Request request = fuzz::request_of(text);
  const http::Response answer =
      update::lan::answer(here.cache, here.served, "http://192.0.2.7:5470", request);
  FUZZ_CHECK(answer.status == 200 || answer.status == 404 || answer.status == 405);
  const std::string body = fuzz::body_of(answer);
  if (answer.status == 200 && !answer.head) {
    const bool exact = body == artifact || body == here.served.sidecar;
    FUZZ_CHECK(exact || body.starts_with("# kiv bootstrap"));
  }
  if (text.find(secret) == std::string_view::npos) {
    FUZZ_CHECK(body.find(secret) == std::string::npos);
  }
  FUZZ_CHECK(body.find("not what was signed") == std::string::npos);
  return 0;
}
