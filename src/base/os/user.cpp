/*
 * Looks up accounts in the system's user database through the reentrant getpw calls, and finds a
 * group's accounts by parsing the passwd and group texts itself. The group query first gathers
 * names and uids from the passwd text, then resolves the group's listed members against them,
 * asking the database only for names that text lacks. One member that neither knows turns the
 * whole answer into none, not a shorter list.
 */
#include "base/os/user.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os/file.h"
#include "base/text/number.h"
#include "base/text/split.h"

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
  // ERANGE means the buffer was too small. From 4096 bytes it doubles at most eight times, to 1
  // MiB; if that fails too, `found` stays null and the answer is none.
  while (get(key, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < largest_buffer) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  // The strings are copied here because `entry` points into `buffer`, which ends with this call.
  return User{.name = entry.pw_name,
              .uid = entry.pw_uid,
              .gid = entry.pw_gid,
              .home = or_empty(entry.pw_dir),
              .shell = or_empty(entry.pw_shell)};
}

// The fields of each line of a file such as /etc/passwd: "name:password:id:…".
template <typename Each>
void for_each_entry(std::string_view file, Each each) {
  for (const std::string_view line : text::lines(file)) {
    const text::Pieces fields = text::split(line, ":");
    // Callers read up to fields[3], so shorter lines are skipped.
    if (fields.size() >= 4) each(fields);
  }
}

}  // namespace

std::optional<std::vector<uid_t>> accounts_in_group(gid_t gid) {
  const auto passwd = read_file("/etc/passwd", 64 << 20);
  const auto group = read_file("/etc/group", 64 << 20);
  if (!passwd || !group) return std::nullopt;
  return accounts_in_group(gid, *passwd, *group);
}

std::optional<std::vector<uid_t>> accounts_in_group(gid_t gid, std::string_view passwd,
                                                    std::string_view group) {
  std::vector<uid_t> accounts;
  std::vector<std::pair<std::string_view, uid_t>> named;
  for_each_entry(passwd, [&](const text::Pieces& fields) {
    const auto uid = text::parse_unsigned<uid_t>(fields[2]);
    if (!uid) return;
    named.emplace_back(fields[0], *uid);
    // A gid that does not parse is an empty optional, which equals no gid.
    if (text::parse_unsigned<gid_t>(fields[3]) == gid) accounts.push_back(*uid);
  });
  bool found = false;
  bool all_known = true;
  for_each_entry(group, [&](const text::Pieces& fields) {
    if (text::parse_unsigned<gid_t>(fields[2]) != gid) return;
    found = true;
    for (const std::string_view member : text::split(fields[3], ",")) {
      // An empty member list such as "empty:x:2002:" must give no accounts; looked up, the empty
      // name would be unknown and make the answer none.
      if (member.empty()) continue;
      const auto known =
          std::ranges::find(named, member, &std::pair<std::string_view, uid_t>::first);
      if (known != named.end()) {
        accounts.push_back(known->second);
      } else if (const auto user = find_user(member)) {
        accounts.push_back(user->uid);
      } else {
        all_known = false;
      }
    }
  });
  if (!found || !all_known) return std::nullopt;
  return accounts;
}

std::optional<User> find_user(uid_t uid) { return look_up(::getpwuid_r, uid); }

std::optional<User> find_user(std::string_view name) {
  // c_str() would end at an embedded NUL, so "ada\0x" would find ada.
  if (name.empty() || name.contains('\0')) return std::nullopt;
  return look_up(::getpwnam_r, std::string(name).c_str());
}

}  // namespace kiv::os
