#include "core/home/testing/test_home.h"

#include "base/os/file.h"
#include "base/os/testing/results.h"

namespace kiv::home::testing {

using os::testing::must;

Path TestHome::perch(std::string_view id) const {
  return resolve_perch_path(must(PerchName::parse(id)));
}

Path TestHome::make_bare_perch(std::string_view id) const {
  Path directory = perch(id);
  must(os::create_directories(directory));
  return directory;
}

}  // namespace kiv::home::testing
