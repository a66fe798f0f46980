#include "link/transport/testing/private_network.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/os/run.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"

namespace kiv::transport::testing {
namespace {

using os::testing::must;

void write_setting(const char* path, std::string_view text) {
  const os::Fd file = must(os::owned(::open(path, O_WRONLY | O_CLOEXEC)));
  must(os::write_all(file, text));
}

// Lets the programs that this thread starts configure the network too. They get all its rights:
// with fewer they could not open its namespaces through /proc.
void pass_on_network_rights() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3};
  __user_cap_data_struct rights[_LINUX_CAPABILITY_U32S_3] = {};
  must(os::checked(::syscall(SYS_capget, &header, rights)));
  for (auto& word : rights) word.inheritable = word.permitted;
  must(os::checked(::syscall(SYS_capset, &header, rights)));
  for (unsigned long right = 0; ::prctl(PR_CAPBSET_READ, right) >= 0; ++right) {
    must(os::checked(::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, right, 0, 0)));
  }
}

// In a user namespace of its own, anybody may make networks. The user keeps their ids.
void enter_user_namespace() {
  const std::string user = fmt::format("{0} {0} 1", ::geteuid());
  const std::string group = fmt::format("{0} {0} 1", ::getegid());
  must(os::checked(::unshare(CLONE_NEWUSER)));
  write_setting("/proc/self/setgroups", "deny");
  write_setting("/proc/self/uid_map", user);
  write_setting("/proc/self/gid_map", group);
  pass_on_network_rights();
}

void bring_up_loopback() {
  const os::Fd socket = must(os::owned(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
  ifreq request{.ifr_ifrn = {"lo"}};
  request.ifr_flags = IFF_UP;
  must(os::checked(::ioctl(socket.get(), SIOCSIFFLAGS, &request)));
}

void plug_in(const PrivateNetwork& network, int host) {
  // Without the check for duplicates, IPv6 addresses can be used at once.
  network.sh(fmt::format(
      "echo 0 >/proc/sys/net/ipv6/conf/eth0/accept_dad; ip address add 192.0.2.{0}/24 dev eth0;"
      "ip address add 2001:db8::{0}/64 dev eth0 nodad; ip link set eth0 up",
      host));
}

void wait_for_carrier(const PrivateNetwork& network) {
  const auto has_link = [&] { return network.sh("ip -6 address show eth0").contains("fe80:"); };
  if (!os::testing::wait_until(has_link)) throw std::runtime_error("eth0 did not come up");
}

}  // namespace

PrivateNetwork::PrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    enter_user_namespace();
    must(os::checked(::unshare(CLONE_NEWNET)));
  }
  namespace_ = must(os::owned(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)));
  bring_up_loopback();
}

void PrivateNetwork::enter() const { must(os::checked(::setns(namespace_.get(), CLONE_NEWNET))); }

std::string PrivateNetwork::sh(std::string_view command) const {
  enter();
  const os::Program shell{.name = "/bin/sh",
                          .args = {"-ec", std::string(command)},
                          .env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}};
  const os::RunOutput ran = must(os::run(shell, {.deadline = os::testing::patience}));
  if (!ran.status.success()) throw std::runtime_error(fmt::format("{}: {}", command, ran.err));
  return ran.out;
}

void PrivateNetwork::connect_to(const PrivateNetwork& other) const {
  sh(fmt::format("ip link add eth0 type veth peer name eth0 netns /proc/{}/fd/{}", ::getpid(),
                 other.namespace_.get()));
  plug_in(other, 2);
  plug_in(*this, 1);
  wait_for_carrier(other);
  wait_for_carrier(*this);
}

void PrivateNetwork::drop_packets(int percent) const {
  const std::string share = percent < 100 ? fmt::format("numgen random mod 100 < {}", percent) : "";
  sh(
      fmt::format("nft 'flush ruleset; add table inet loss;"
                  " add chain inet loss in {{ type filter hook input priority 0; }};"
                  " add rule inet loss in meta l4proto udp {} counter drop'",
                  share));
}

}  // namespace kiv::transport::testing
