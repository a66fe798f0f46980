#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/os/testing/results.h"  // IWYU pragma: export
#include "core/context/context_store.h"
#include "core/home/testing/test_home.h"  // IWYU pragma: export

namespace kiv::context::testing {

// Comes first among TestStore's bases, so that the home is there before the store.
struct TestStoreHome {
  home::testing::TestHome home;
};

// A context store in a fresh state home. Any failure in its functions fails the test.
class TestStore : public TestStoreHome, public ContextStore {
 public:
  TestStore();

  // Writes and commits one file of a branch, which need not exist yet. Gives the new tip.
  std::string put(const std::string& branch, std::string_view name, std::string_view bytes) const;

  std::string tip(std::string_view branch) const;
  // What is committed on the branch.
  std::vector<std::string> files(std::string_view branch) const;
  std::string read(std::string_view branch, std::string_view name) const;
  std::string last_message(std::string_view branch) const;

  // What git prints in the bare repository, trimmed.
  std::string git(const GitArgs& args, std::string_view input = "") const;
};

}  // namespace kiv::context::testing
