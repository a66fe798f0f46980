#include "base/os/acl.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/os/fd.h"

namespace kiv::os {
namespace {

constexpr const char* access_name = "system.posix_acl_access";
constexpr const char* for_new_name = "system.posix_acl_default";

constexpr std::uint32_t version = 2;
constexpr std::size_t header_size = 4;
constexpr std::size_t entry_size = 8;

enum Tag : std::uint16_t {
  owner = 0x01,
  account = 0x02,
  own_group = 0x04,
  group = 0x08,
  mask = 0x10,
  others = 0x20,
};

struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t bits = 0;
  std::uint32_t id = 0;
};

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

void put_little_endian(std::string& bytes, std::uint32_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
}

Result<std::vector<Entry>> entries_of(std::string_view bytes) {
  if (bytes.size() < header_size || (bytes.size() - header_size) % entry_size != 0 ||
      little_endian(bytes, 0, 4) != version) {
    return fail(ErrorKind::invalid_data, "not an access control list");
  }
  std::vector<Entry> entries;
  for (std::size_t at = header_size; at < bytes.size(); at += entry_size) {
    entries.push_back({static_cast<std::uint16_t>(little_endian(bytes, at, 2)),
                       static_cast<std::uint16_t>(little_endian(bytes, at + 2, 2) & 07),
                       little_endian(bytes, at + 4, 4)});
  }
  return entries;
}

// None where the entry has no such list, or its file system keeps none.
Result<std::optional<std::string>> read_attribute(const Path& path, const char* name) {
  std::string bytes(header_size + 16 * entry_size, '\0');
  for (;;) {
    const ssize_t size = ::lgetxattr(path.c_str(), name, bytes.data(), bytes.size());
    if (size >= 0) {
      bytes.resize(static_cast<std::size_t>(size));
      return std::optional(std::move(bytes));
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
    if (errno != ERANGE) return fail(os_error());
    const ssize_t needed = ::lgetxattr(path.c_str(), name, nullptr, 0);
    if (needed < 0) return fail(os_error());
    bytes.resize(static_cast<std::size_t>(needed) + entry_size);
  }
}

Result<> remove_attribute(const Path& path, const char* name) {
  if (::lremovexattr(path.c_str(), name) == 0 || errno == ENODATA || errno == ENOTSUP) return {};
  return fail(os_error());
}

}  // namespace

Result<Acl> parse_acl(std::string_view bytes) {
  const std::vector<Entry> entries = KIV_TRY(entries_of(bytes));
  std::optional<mode_t> mask_bits;
  mode_t owner_bits = 0;
  mode_t group_bits = 0;
  mode_t others_bits = 0;
  for (const Entry& entry : entries) {
    if (entry.tag == mask) mask_bits = entry.bits;
    if (entry.tag == owner) owner_bits = entry.bits;
    if (entry.tag == own_group) group_bits = entry.bits;
    if (entry.tag == others) others_bits = entry.bits;
  }
  Acl acl;
  acl.mode = owner_bits << 6 | (group_bits & mask_bits.value_or(07)) << 3 | others_bits;
  for (const Entry& entry : entries) {
    if (entry.tag != account && entry.tag != group) continue;
    const mode_t bits = entry.bits & mask_bits.value_or(07);
    if (bits == 0) continue;
    acl.named.push_back(
        {entry.tag == account ? AclGrant::To::account : AclGrant::To::group, entry.id, bits});
  }
  return acl;
}

Result<Acl> read_acl(const Path& path, AclKind kind) {
  const auto bytes =
      KIV_TRY(read_attribute(path, kind == AclKind::access ? access_name : for_new_name));
  if (!bytes) return Acl{};
  return parse_acl(*bytes);
}

Result<bool> drop_acls(const Path& path) {
  const auto for_new = KIV_TRY(read_attribute(path, for_new_name));
  if (for_new) KIV_TRY(remove_attribute(path, for_new_name));
  const auto access = KIV_TRY(read_attribute(path, access_name));
  if (!access) return for_new.has_value();
  // A list of the three entries that the mode bits hold is kept as those bits alone, in one step:
  // the group's bits never show the mask meanwhile.
  std::uint16_t kept[3] = {};
  std::uint16_t mask_bits = 07;
  for (const Entry& entry : KIV_TRY(entries_of(*access))) {
    if (entry.tag == owner) kept[0] = entry.bits;
    if (entry.tag == own_group) kept[1] = entry.bits;
    if (entry.tag == others) kept[2] = entry.bits;
    if (entry.tag == mask) mask_bits = entry.bits;
  }
  std::string bytes;
  put_little_endian(bytes, version, 4);
  const std::uint16_t tags[3] = {owner, own_group, others};
  for (int i = 0; i < 3; ++i) {
    put_little_endian(bytes, tags[i], 2);
    put_little_endian(bytes, i == 1 ? kept[i] & mask_bits : kept[i], 2);
    put_little_endian(bytes, static_cast<std::uint32_t>(-1), 4);
  }
  KIV_TRY(checked(::lsetxattr(path.c_str(), access_name, bytes.data(), bytes.size(), 0)));
  return true;
}

Result<> drop_inherited_acls(const Path& folder, mode_t mode) {
  // A folder made in one with a default list takes that list as its own default too.
  if (::lgetxattr(folder.c_str(), for_new_name, nullptr, 0) < 0) return {};
  KIV_TRY(remove_attribute(folder, for_new_name));
  KIV_TRY(remove_attribute(folder, access_name));
  return checked(::chmod(folder.c_str(), mode));
}

}  // namespace kiv::os
