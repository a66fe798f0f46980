#include "core/adapter/identity_env.h"

#include "base/os/environment.h"

namespace kiv::adapter {

void withhold_identity(os::Program& program) {
  for (const std::string_view name : identity_variables) program.env.push_back({std::string(name)});
}

void scrub_identity_env() {
  for (const std::string_view name : identity_variables) os::unset_env(name);
  for (const std::string_view name :
       {"KIV_INJECT_VERIFY_ECHO", "KIV_INJECT_FORCE_ECHO_MISS", "KIV_TEST_RESIZE_WINDOW_MS"}) {
    os::unset_env(name);
  }
}

}  // namespace kiv::adapter
