// The access control lists that the kernel keeps beside a file's mode bits, read and changed
// through the extended attributes that hold them. A file system that keeps none shows none.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::os {

// An entry of a list that names an account or a group, with the bits that the list's mask leaves
// it: read 4, write 2, search or run 1.
struct AclGrant {
  enum class To : std::uint8_t { account, group };
  To to = To::account;
  std::uint32_t id = 0;
  mode_t bits = 0;

  friend bool operator==(const AclGrant&, const AclGrant&) = default;
};

struct Acl {
  // Those to which the mask leaves something, in the list's order.
  std::vector<AclGrant> named;
  // What the list gives the owner, the file's own group and all others, as mode bits. For an
  // access list, the mode's group bits show its mask instead of what the group has. None where
  // there is no list.
  std::optional<mode_t> mode;
};

enum class AclKind : std::uint8_t {
  access,   // Who may use the file.
  for_new,  // A folder's default: what is made in it starts with this list, the umask set aside.
};

// The list in its kernel form: a little-endian version 2, then entries of a tag, bits and an id.
Result<Acl> parse_acl(std::string_view bytes);

// Of the entry itself, following no link. Empty where it has no such list.
Result<Acl> read_acl(const Path& path, AclKind kind);

// Takes away the default list, and the access list's named entries and mask, so that only the
// mode bits are left, its group's as the list gave them. Follows no link. Whether there was a
// list to take away.
Result<bool> drop_acls(const Path& path);

// For a folder just made: where it took its lists from the default of the folder that holds it,
// drops them and gives it `mode`. One look where it took none.
Result<> drop_inherited_acls(const Path& folder, mode_t mode);

}  // namespace kiv::os
