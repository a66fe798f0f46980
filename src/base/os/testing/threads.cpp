/*
 * Finds threads by comparing a name with the comm files under /proc/self/task.
 */
#include "base/os/testing/threads.h"

#include <filesystem>
#include <string>

#include "base/os/file.h"

namespace kiv::os::testing {

std::size_t threads_named(std::string_view name) {
  std::size_t count = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    const auto comm = read_file(task.path() / "comm");
    // The kernel ends comm with a newline, hence the extra byte: "pool" matches "pool\n", five
    // bytes, but not "pool2\n".
    if (comm && comm->size() == name.size() + 1 && comm->starts_with(name)) ++count;
  }
  return count;
}

}  // namespace kiv::os::testing
