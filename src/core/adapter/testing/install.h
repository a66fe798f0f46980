// Registered adapters for tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/os/testing/results.h"
#include "core/adapter/registration.h"
#include "core/adapter/testing/manifests.h"  // IWYU pragma: export
#include "core/home/testing/test_home.h"     // IWYU pragma: export

namespace kiv::adapter::testing {

// Registers manifest_text(rest, name) from <home>/sources/<name>, where a test may have put
// programs and strings before.
inline RegisteredAdapter install(const home::testing::TestHome& home, std::string_view name,
                                 std::string_view rest = "", std::uint64_t at_ms = 1) {
  const Path file =
      home.dir.write(Path("sources") / name / manifest_file_name, manifest_text(rest, name));
  return os::testing::must(register_adapter(home, file, at_ms));
}

}  // namespace kiv::adapter::testing
