#include "link/terminal/testing/own_controlling_terminal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kiv::terminal::testing {
namespace {

int machine_namespace = -1;

bool one_thread() {
  DIR* const tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
  ::closedir(tasks);
  return count == 1;
}

void complain(const char* what) {
  std::fprintf(stderr, "/dev/tty stays the machine's: %s: %s\n", what, std::strerror(errno));
}

bool make_own_node() {
  if (::geteuid() != 0) return false;
  // A namespace taken by one thread of several would be that thread's alone.
  if (!one_thread()) {
    std::fprintf(stderr, "/dev/tty stays the machine's: the process runs threads already\n");
    return false;
  }
  struct stat shared{};
  if (::stat("/dev/tty", &shared) != 0 || !S_ISCHR(shared.st_mode)) return complain("stat"), false;
  const int started_in = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (started_in < 0) return complain("namespace"), false;
  if (::unshare(CLONE_NEWNS) != 0) return ::close(started_in), complain("unshare"), false;
  // From here on the process is in a namespace of its own: a failure leaves /dev/tty as it was,
  // the machine's node, which this namespace sees all the same.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return ::close(started_in), complain("private mounts"), false;
  }
  char folder[] = "/tmp/kiv-own-tty-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return ::close(started_in), complain("folder"), false;
  const std::string node = std::string(folder) + "/tty";
  const bool made =
      ::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NOEXEC, "size=4k,mode=0755") == 0 &&
      ::mknod(node.c_str(), S_IFCHR | (shared.st_mode & 07777), shared.st_rdev) == 0 &&
      ::chmod(node.c_str(), shared.st_mode & 07777) == 0 &&
      ::chown(node.c_str(), shared.st_uid, shared.st_gid) == 0 &&
      ::mount(node.c_str(), "/dev/tty", nullptr, MS_BIND, nullptr) == 0;
  if (!made) complain("node");
  // The bind keeps the tmpfs for as long as the namespace lasts; its folder can go.
  ::umount2(folder, MNT_DETACH);
  ::rmdir(folder);
  struct stat own{};
  if (!made || ::stat("/dev/tty", &own) != 0 || own.st_rdev != shared.st_rdev ||
      (own.st_dev == shared.st_dev && own.st_ino == shared.st_ino)) {
    return ::close(started_in), false;
  }
  machine_namespace = started_in;
  return true;
}

}  // namespace

bool use_own_controlling_terminal_node() {
  static const bool own = make_own_node();
  return own;
}

int machine_mount_namespace() { return machine_namespace; }

}  // namespace kiv::terminal::testing
