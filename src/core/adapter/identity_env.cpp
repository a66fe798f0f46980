#include "core/adapter/identity_env.h"

#include "base/os/environment.h"

namespace kiv::adapter {

void withhold_identity(os::Program& program) {
  for (const std::string_view name : identity_variables) program.env.push_back({std::string(name)});
}

void withhold_session(os::Program& program) {
  withhold_identity(program);
  program.env.push_back({std::string(session_mark_variable)});
}

void scrub_identity_env() {
  for (const std::string_view name : identity_variables) os::unset_env(name);
  using namespace std::string_view_literals;
  for (const std::string_view name : {session_mark_variable, "KIV_TEST_RESIZE_WINDOW_MS"sv}) {
    os::unset_env(name);
  }
}

}  // namespace kiv::adapter
