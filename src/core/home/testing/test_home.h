#pragma once

#include <string_view>

#include "base/os/testing/fake_clock.h"
#include "base/os/testing/temp_dir.h"
#include "core/home/home.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/protocol/testing/names.h"  // IWYU pragma: export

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
  Perch perch(std::string_view id) const;
  // Creates the perch's directory with nothing in it.
  Perch make_bare_perch(std::string_view id) const;
  // Creates the perch with this record: `make_perch("bob", {.status = Status::offline})`. What the
  // record needs and lacks makes it a ready agent that this process started just now.
  Perch make_perch(std::string_view id, InfoJson info = {}) const;
  // The record of a perch that must have one.
  InfoJson info(std::string_view id) const;

  os::testing::FakeClock clock;
};

// A pid that no process has.
os::Pid dead_pid();

}  // namespace kiv::home::testing
