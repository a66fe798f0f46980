// A relay server for tests: the real one, in the caller's network.
#pragma once

#include <optional>
#include <string>

#include "base/os/child.h"
#include "base/os/testing/temp_dir.h"
#include "link/transport/path/turn_path.h"

namespace kiv::transport::testing {

class TurnServer {
 public:
  enum class Start { now, later };

  // Listens and relays on `ip`, port 3478, for the user "kiv" with the password "secret", from
  // now or from the first `restart`.
  explicit TurnServer(const std::string& ip = "127.0.0.1", Start start = Start::now);
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;
  ~TurnServer();

  transport::TurnServer account(std::string password = "secret") const;

  // Stops it, forgetting every allocation, and starts it again, with "kiv"'s password from now on.
  // Each start relays from the other half of the server's ports, so that an allocation made anew
  // never has the address of one that the last start lent, which a fresh server may lend again.
  void restart(const std::string& password = "secret");

 private:
  void stop();

  os::testing::TempDir dir_;
  std::string ip_;
  os::SocketAddr addr_;
  std::optional<os::Child> child_;
  int starts_ = 0;
};

}  // namespace kiv::transport::testing
