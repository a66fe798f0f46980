// The password database.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kiv::os {

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  // Either may be empty.
  std::string home;
  std::string shell;
};

// None when there is no such user, or the database cannot be read.
std::optional<User> find_user(uid_t uid);
std::optional<User> find_user(std::string_view name);

}  // namespace kiv::os
