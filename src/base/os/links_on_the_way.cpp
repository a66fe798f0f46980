#include "base/os/links_on_the_way.h"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <string>

#include "base/os/file.h"

namespace kiv::os {
namespace {

// The kernel's own bound on the links of one path.
constexpr std::size_t most_links = 40;

// Puts the parts of `path` before those still to walk.
void push_front_parts(std::deque<std::string>& rest, const Path& path) {
  std::deque<std::string> parts;
  for (const Path& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part.native());
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

}  // namespace

Result<WayToPath> way_to(const Path& path) {
  WayToPath way;
  Path reached = "/";
  std::deque<std::string> rest;
  push_front_parts(rest, path);
  if (!path.is_absolute()) push_front_parts(rest, KIV_TRY(current_directory()));
  // What `reached` is: the last folder entered, or the root.
  FileInfo folder = KIV_TRY(file_info(reached));
  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      reached = reached.parent_path();
      folder = KIV_TRY(file_info(reached));
      continue;
    }
    const Path next = reached / part;
    if (way.folders.empty() || way.folders.back().folder != reached) {
      // A folder's group bits show its list's mask, which bounds every entry that names an account
      // or a group: where they leave no writing, no entry gives any, and the list is not read.
      Acl acl;
      if ((folder.mode & S_IWGRP) != 0) acl = KIV_TRY(read_acl(reached, AclKind::access));
      way.folders.push_back({reached, folder.owner, folder.group, folder.mode, std::move(acl)});
    }
    const auto found = link_info(next);
    if (!found) {
      if (found.error().kind == ErrorKind::not_found) return way;
      return fail(found.error());
    }
    if (found->type != FileType::symlink) {
      reached = next;
      folder = *found;
      continue;
    }
    if (way.links.size() == most_links) return fail(os_error(ELOOP));
    way.links.push_back({next, found->owner});
    const Path target = KIV_TRY(read_link(next));
    if (target.is_absolute()) {
      reached = "/";
      folder = KIV_TRY(file_info(reached));
    }
    push_front_parts(rest, target);
  }
  return way;
}

Result<std::vector<LinkOnTheWay>> links_on_the_way(const Path& path) {
  return KIV_TRY(way_to(path)).links;
}

}  // namespace kiv::os
