// A release archive of an adapter, as it is downloaded: extracted into a directory of its own.
// Whatever the archive holds, nothing is written beside the target, and what lands in it is files,
// directories and links that stay inside wherever the tree is moved, with no set-id bit.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/os/file.h"
#include "base/os/testing/temp_dir.h"
#include "check.h"
#include "service/update/release_archive.h"

using namespace kiv;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view canary = "left alone";

struct Fixture {
  os::testing::TempDir dir;
  Fixture() { dir.write("canary", canary); }
};

const Fixture& fixture() {
  static const Fixture made;
  return made;
}

bool inside(const fs::path& path, const fs::path& root) {
  const auto [end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return end == root.end();
}

void check_landed(const fs::path& target) {
  const fs::path root = fs::canonical(target);
  std::error_code failed;
  for (auto it = fs::recursive_directory_iterator(target, failed);
       !failed && it != fs::recursive_directory_iterator(); it.increment(failed)) {
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      // Read where it stands, whether or not what it names is there now.
      const fs::path named = fs::read_symlink(it->path());
      FUZZ_CHECK(named.is_relative());
      FUZZ_CHECK(inside((it->path().parent_path() / named).lexically_normal(), root));
      continue;
    }
    FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status));
    struct stat info{};
    FUZZ_CHECK(::lstat(it->path().c_str(), &info) == 0);
    FUZZ_CHECK((info.st_mode & (S_ISUID | S_ISGID)) == 0);
  }
  FUZZ_CHECK(!failed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& here = fixture();
  const Path archive = here.dir / "release.tar";
  const Path work = here.dir / "work";
  const Path target = work / "target";
  (void)os::remove_tree(work);
  FUZZ_CHECK(os::create_directories(target).has_value());
  FUZZ_CHECK(os::write_file(archive, std::string_view(reinterpret_cast<const char*>(data), size))
                 .has_value());

  (void)update::extract_release_archive(archive, target);

  check_landed(target);
  for (const auto& entry : fs::directory_iterator(work)) FUZZ_CHECK(entry.path() == target);
  for (const auto& entry : fs::directory_iterator(here.dir.path())) {
    const auto name = entry.path().filename();
    FUZZ_CHECK(name == "canary" || name == "release.tar" || name == "work");
  }
  FUZZ_CHECK(here.dir.read("canary") == canary);
  return 0;
}
