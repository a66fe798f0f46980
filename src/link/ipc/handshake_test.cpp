#include "link/ipc/handshake.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/os/environment.h"
#include "link/ipc/testing/fake_broker.h"
#include "link/ipc/testing/streams.h"

namespace kiv::ipc {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using os::testing::FailsWith;
using os::testing::must;

TEST(Handshake, ChecksTheHello) {
  const std::pair<Frame, std::string> cases[] = {
      {Hello{}, ""},
      {Hello{2, Role::brain}, ""},
      {Hello{0, Role::broker}, "peer protocol version 0 below minimum supported 1"},
      {Hello{1, Role::broker}, "expected peer role Brain, got Broker"},
      {Frame("ping"), R"(expected hello frame, got kind "ping")"},
      {Frame("hello", json::Object{{"protocol_version", 1}}), "missing field `role`"},
  };
  for (const auto& [first, refusal] : cases) {
    auto [listener, client] = stream_pair();
    must(client.write_frame(first));
    const auto hello = recv_hello(listener);
    EXPECT_EQ(hello ? "" : hello.error().text, refusal);
  }
}

// A uid that no account of the machine holds, from `from` up: a root process also talks to the
// account that the machine elected, which may hold any of the usual ones.
uid_t uid_of_no_account(uid_t from) {
  while (::getpwuid(from) != nullptr) ++from;
  return from;
}

// The kernel notes a socket's user when it listens or connects, so one process can play both.
template <class Act>
auto as_user(uid_t uid, Act act) {
  EXPECT_EQ(::seteuid(uid), 0);
  auto outcome = act();
  EXPECT_EQ(::seteuid(0), 0);
  return outcome;
}

TEST(Handshake, RefusesAnotherUserInBothDirections) {
  const uid_t root = 0, alice = uid_of_no_account(1001), mallory = uid_of_no_account(alice + 1);
  if (::geteuid() != root || ::seteuid(mallory) != 0 || ::seteuid(root) != 0) {
    GTEST_SKIP() << "only root can act as other users";
  }
  struct Case {
    uid_t listener, client;
    bool client_goes_on, listener_goes_on;
  };
  for (const Case& test : {Case{alice, alice, true, true}, Case{root, mallory, true, false},
                           Case{mallory, alice, false, false}}) {
    SCOPED_TRACE(fmt::format("{} connects to {}", test.client, test.listener));
    const std::string name = unique_socket_name();
    const auto listener =
        must(as_user(test.listener, [&] { return os::Listener::bind_abstract(name); }));
    const auto client = as_user(test.client, [&] { return connect_local(name, 20s); });
    FrameStream accepted(must(listener.accept()));
    const auto hello = as_user(test.listener, [&] { return recv_hello(accepted); });

    EXPECT_EQ(client.has_value(), test.client_goes_on);
    EXPECT_EQ(hello.has_value(), test.listener_goes_on);
    EXPECT_TRUE(hello || hello.error().kind == ErrorKind::permission_denied);
    if (client) continue;
    EXPECT_THAT(client, FailsWith(ErrorKind::permission_denied));
    EXPECT_EQ(must(os::read_to_end(accepted.socket().fd())), "");
  }
}

// So that no other account can pass for the daemon to an elevated helper that keeps root.
TEST(Handshake, ARootClientTalksOnlyToRootAndTheAccountItActsFor) {
  const uid_t alice = uid_of_no_account(1001), mallory = uid_of_no_account(alice + 1);
  if (::geteuid() != 0 || ::seteuid(mallory) != 0 || ::seteuid(0) != 0) {
    GTEST_SKIP() << "only root can act as other users";
  }
  const std::string alice_uid = std::to_string(alice);
  struct Case {
    std::optional<std::string_view> sudo_uid;
    uid_t listener;
    bool goes_on;
  };
  for (const Case& test : {Case{std::nullopt, 0, true}, Case{std::nullopt, alice, false},
                           Case{alice_uid, alice, true}, Case{alice_uid, mallory, false}}) {
    SCOPED_TRACE(
        fmt::format("SUDO_UID={} listener {}", test.sudo_uid.value_or("-"), test.listener));
    if (test.sudo_uid) {
      os::set_env("SUDO_UID", *test.sudo_uid);
      os::set_env("SUDO_GID", *test.sudo_uid);
    }
    const std::string name = unique_socket_name();
    const auto listener =
        must(as_user(test.listener, [&] { return os::Listener::bind_abstract(name); }));
    const auto client = connect_local(name, 20s);
    os::unset_env("SUDO_UID");
    os::unset_env("SUDO_GID");
    FrameStream accepted(must(listener.accept()));

    EXPECT_EQ(client.has_value(), test.goes_on);
    if (client) continue;
    EXPECT_THAT(client, FailsWith(ErrorKind::permission_denied));
    EXPECT_EQ(must(os::read_to_end(accepted.socket().fd())), "");
  }
}

}  // namespace
}  // namespace kiv::ipc
