#pragma once

#include <string_view>

#include "base/os/testing/fake_clock.h"
#include "base/os/testing/temp_dir.h"
#include "core/home/home.h"

namespace kiv::home::testing {

// Comes first among TestHome's bases, so that the directory is there before the Home.
struct TestHomeDirectory {
  os::testing::TempDir dir;  // The home itself: `home.dir.write("daemon.json", "{}")`.
};

// An empty state home that is removed at the end of the test. Pass it wherever a Home is wanted.
// Any failure in its functions fails the test.
class TestHome : public TestHomeDirectory, public Home {
 public:
  TestHome() : Home(dir.path()) {}

  // Where the endpoint's perch is or would be.
  Path perch(std::string_view id) const;
  // Creates the perch's directory with nothing in it.
  Path make_bare_perch(std::string_view id) const;

  os::testing::FakeClock clock;
};

}  // namespace kiv::home::testing
