// Counting this process's threads by the names they gave themselves.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv::os::testing {

// How many of this process's threads are named `name` now. A thread that ends while they are
// counted is not.
std::size_t threads_named(std::string_view name);

}  // namespace kiv::os::testing
