#include "base/os/acl.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "base/os/this_process.h"

namespace kiv::os::testing {
namespace {

using To = AclGrant::To;

struct Entry {
  std::uint16_t tag;
  std::uint16_t bits;
  std::uint32_t id = static_cast<std::uint32_t>(-1);
};

constexpr std::uint16_t owner = 0x01, account = 0x02, own_group = 0x04, group = 0x08, mask = 0x10,
                        others = 0x20;

// A list in the kernel's form, as setfacl writes it.
std::string list(std::initializer_list<Entry> entries, std::uint32_t version = 2) {
  std::string bytes;
  const auto put = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
  };
  put(version, 4);
  for (const Entry& entry : entries) {
    put(entry.tag, 2);
    put(entry.bits, 2);
    put(entry.id, 4);
  }
  return bytes;
}

// One that names uid 4242 and group 4300, as `setfacl -m u:4242:rwx,g:4300:r-x,m::r-x` leaves it.
const std::string naming = list(
    {{owner, 7}, {account, 7, 4242}, {own_group, 7}, {group, 5, 4300}, {mask, 5}, {others, 0}});

TEST(Acl, GivesWhatTheMaskLeavesEachNamedEntry) {
  const struct {
    std::string bytes;
    std::vector<AclGrant> named;
    mode_t mode;
  } cases[] = {
      {naming, {{To::account, 4242, 5}, {To::group, 4300, 5}}, 0750},
      // A mask that leaves nothing leaves no entry anything.
      {list({{owner, 7}, {account, 7, 4242}, {own_group, 5}, {mask, 0}, {others, 4}}), {}, 0704},
      // Without a mask, as the three entries of a mode's bits are kept.
      {list({{owner, 6}, {own_group, 4}, {others, 0}}), {}, 0640},
  };
  for (const auto& [bytes, named, mode] : cases) {
    const Acl acl = must(parse_acl(bytes));
    EXPECT_EQ(acl.named, named);
    EXPECT_EQ(acl.mode, mode);
  }
  for (const std::string& damaged : {list({{owner, 7}}, 1), naming.substr(0, 11), std::string()}) {
    EXPECT_THAT(parse_acl(damaged), FailsWith(ErrorKind::invalid_data));
  }
}

void set_list(const Path& path, const char* name, const std::string& bytes) {
  must(checked(::lsetxattr(path.c_str(), name, bytes.data(), bytes.size(), 0)));
}

// A folder whose default list names uid 4242, as a team's shared folder has, or none where the
// file system keeps no lists.
std::optional<Path> shared_folder(const TempDir& dir) {
  const Path shared = dir / "shared";
  must(os::create_directory(shared, 0755));
  const std::string bytes =
      list({{owner, 7}, {account, 7, 4242}, {own_group, 7}, {mask, 7}, {others, 5}});
  if (::lsetxattr(shared.c_str(), "system.posix_acl_default", bytes.data(), bytes.size(), 0) != 0) {
    return std::nullopt;
  }
  return shared;
}

TEST(Acl, NothingThatAProcessKeepingItsFilesPrivateMakesTakesAFoldersDefault) {
  const TempDir dir;
  const auto shared = shared_folder(dir);
  if (!shared) GTEST_SKIP() << "the file system here keeps no access lists";
  const ForkedRun run = run_forked([&] {
    keep_files_private();
    must(os::create_directories(*shared / "made/deeper"));
    must(write_file(*shared / "file", "bytes"));
    must(atomic_write(*shared / "replaced", "bytes"));
    must(write_file(*shared / "made/inner", "bytes"));
    for (const char* name : {"made", "made/deeper", "file", "replaced", "made/inner"}) {
      const Path path = *shared / name;
      const mode_t made = os::is_directory(path) ? 0700 : 0600;
      EXPECT_EQ(must(file_info(path)).mode, made) << name;
      EXPECT_EQ(must(read_acl(path, AclKind::access)).named, std::vector<AclGrant>{}) << name;
      EXPECT_EQ(must(read_acl(path, AclKind::for_new)).mode, std::nullopt) << name;
    }
    // What the user asks for where the user keeps it takes the folder's list, as it would anywhere.
    const InheritedFileMask users;
    must(os::create_directory(*shared / "users"));
    EXPECT_EQ(must(read_acl(*shared / "users", AclKind::access)).named,
              (std::vector<AclGrant>{{To::account, 4242, 7}}));
  });
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST(Acl, DroppedListsLeaveTheModeBitsThatTheyGave) {
  const TempDir dir;
  const Path file = dir.write("file", "bytes");
  must(set_mode(file, 0600));
  if (::lsetxattr(file.c_str(), "system.posix_acl_access", naming.data(), naming.size(), 0) != 0) {
    GTEST_SKIP() << "the file system here keeps no access lists";
  }
  const Path folder = dir / "folder";
  must(os::create_directory(folder, 0700));
  set_list(folder, "system.posix_acl_default", naming);

  EXPECT_EQ(must(file_info(file)).mode, 0750);  // The group's bits show the mask.
  EXPECT_TRUE(must(drop_acls(file)));
  EXPECT_TRUE(must(drop_acls(folder)));
  EXPECT_FALSE(must(drop_acls(folder)));
  EXPECT_EQ(must(file_info(file)).mode, 0750);  // Its group had rwx, which the mask cut to r-x.
  EXPECT_EQ(must(read_acl(file, AclKind::access)).mode, std::nullopt);
  EXPECT_EQ(must(read_acl(folder, AclKind::for_new)).mode, std::nullopt);
  EXPECT_EQ(must(file_info(folder)).mode, 0700);
}

}  // namespace
}  // namespace kiv::os::testing
