// A relay server for tests: the real one, in the caller's network.
#pragma once

#include <string>

#include "base/os/child.h"
#include "base/os/testing/temp_dir.h"
#include "link/transport/path/turn_path.h"

namespace kiv::transport::testing {

class TurnServer {
 public:
  // Listens and relays on `ip`, port 3478, for the user "kiv" with the password "secret".
  explicit TurnServer(const std::string& ip = "127.0.0.1");
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;
  ~TurnServer();

  transport::TurnServer account(std::string password = "secret") const;

 private:
  os::testing::TempDir dir_;
  os::SocketAddr addr_;
  os::Child child_;
};

}  // namespace kiv::transport::testing
