#include "base/os/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace kiv::os {
namespace {

std::string or_empty(const char* text) { return text == nullptr ? "" : text; }

// `get` is getpwnam_r or getpwuid_r.
std::optional<User> look_up(auto get, auto key) {
  constexpr std::size_t largest_buffer = 1 << 20;
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096, '\0');
  passwd entry{};
  passwd* found = nullptr;
  while (get(key, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < largest_buffer) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return User{.name = entry.pw_name,
              .uid = entry.pw_uid,
              .gid = entry.pw_gid,
              .home = or_empty(entry.pw_dir),
              .shell = or_empty(entry.pw_shell)};
}

}  // namespace

std::optional<User> find_user(uid_t uid) { return look_up(::getpwuid_r, uid); }

std::optional<User> find_user(std::string_view name) {
  if (name.empty() || name.contains('\0')) return std::nullopt;
  return look_up(::getpwnam_r, std::string(name).c_str());
}

}  // namespace kiv::os
