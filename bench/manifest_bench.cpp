// How long a hook waits for its adapter's manifest: reading, validating and the check of its
// role templates, on a manifest that uses every table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/adapter/manifest.h"
#include "core/adapter/testing/manifests.h"

namespace {

constexpr int loads = 2000;
constexpr int runs = 5;

// Microseconds per call, of the best run.
double microseconds_per(auto call) {
  auto best = std::chrono::duration<double>::max();
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < loads; ++i) call();
    best = std::min<decltype(best)>(best, std::chrono::steady_clock::now() - start);
  }
  return best.count() * 1e6 / loads;
}

}  // namespace

int main() {
  using kiv::adapter::Manifest;
  const std::string text(kiv::adapter::testing::full_manifest);
  if (!Manifest::from_toml_str(text)) {
    std::fputs("the full manifest does not load\n", stderr);
    return 1;
  }
  const double load = microseconds_per([&] { return Manifest::from_toml_str(text).has_value(); });
  const double unknown = microseconds_per([&] { return Manifest::unknown_keys(text).size(); });
  fmt::print("{} bytes of manifest\n", text.size());
  fmt::print("load and validate  {:7.1f} us\n", load);
  fmt::print("unknown-key report {:7.1f} us\n", unknown);
}
