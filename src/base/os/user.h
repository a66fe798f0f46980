// The password database.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The accounts of group `gid`, as the password file (those whose own group it is) and the group
// file (those that it lists) name them: /etc/passwd and /etc/group, or the texts given. None where
// a file cannot be read, it names no such group, or the group lists a name that neither the
// password file nor the database knows.
std::optional<std::vector<uid_t>> accounts_in_group(gid_t gid);
std::optional<std::vector<uid_t>> accounts_in_group(gid_t gid, std::string_view passwd,
                                                    std::string_view group);

}  // namespace kiv::os
