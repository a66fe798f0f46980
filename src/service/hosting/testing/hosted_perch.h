// A perch that the broker hosts, and a broker that answers its endpoint-inputs as it is told.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "core/home/perch.h"
#include "core/home/testing/test_home.h"
#include "link/ipc/raw_frames.h"
#include "link/ipc/session_messages.h"
#include "link/ipc/socket_names.h"
#include "link/ipc/testing/fake_broker.h"

namespace kiv::hosting::testing {

inline const ipc::EndpointInputDone taken = ipc::endpoint_input_done("bob", mail::Fate::typed);
inline const ipc::EndpointInputDone active = ipc::endpoint_input_done("bob", mail::Fate::busy);

class HostedPerchTest : public ::testing::Test {
 protected:
  HostedPerchTest() { os::testing::must(os::write_file(perch.ready_file(), "")); }

  // Plays the broker for one connection to each reply, and gives what it was asked to type.
  std::future<std::vector<std::string>> answer_with(std::vector<ipc::Frame> replies) {
    if (!broker) broker.emplace(ipc::broker_socket_name(home));
    return std::async(std::launch::async, [this, replies] {
      std::vector<std::string> envelopes;
      for (const ipc::Frame& reply : replies) {
        broker->accept();
        envelopes.push_back(os::testing::must(ipc::endpoint_input_in(broker->receive())).data);
        broker->send(reply);
      }
      return envelopes;
    });
  }

  home::testing::TestHome home;
  const EndpointId bob = "bob"_id;
  const home::Perch perch =
      home.make_perch("bob", {.hosting = {.control = home::Control::by_broker}});
  std::optional<ipc::testing::FakeBroker> broker;
};

}  // namespace kiv::hosting::testing
