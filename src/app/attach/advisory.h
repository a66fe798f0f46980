// Tells the user when the session's node knows of a defect in this client, and whether a client
// without it is installed already.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/os/channel.h"
#include "base/os/path.h"
#include "core/peer/client_policy.h"

namespace kiv::attach {

// What `<exe> --version` says, if it answers as kiv does within two seconds.
std::optional<std::string> installed_attach_version(const Path& exe);

// No call waits: the executable is asked on a thread of its own.
class ClientAdvisory {
 public:
  ClientAdvisory(peer::AttachClientIdentity identity, std::optional<Path> exe,
                 peer::AttachIntent role, const os::Clock& clock = os::system_clock());

  void set_policies(std::vector<peer::AttachClientPolicy> policies);

  // The notice, whenever it has changed.
  std::optional<std::string> poll();
  // Never, as long as no policy affects this client.
  os::Deadline next_poll() const;

 private:
  using Worker = os::Channel<std::optional<std::string>>;

  void collect_version();
  void check_executable();
  std::string compose_notice() const;

  const peer::AttachClientIdentity identity_;
  const std::optional<Path> exe_;
  const peer::AttachIntent role_;
  const os::Clock& clock_;

  std::vector<peer::AttachClientPolicy> affecting_;
  std::optional<std::uint64_t> exe_modified_ns_;
  std::optional<std::string> installed_;
  std::optional<std::string> notice_;
  os::Instant next_check_;
  bool dirty_ = false;
  std::shared_ptr<Worker> worker_;
};

}  // namespace kiv::attach
