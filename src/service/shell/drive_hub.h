// The drive hub: the daemon's mailbox between an owner and its shells. For each instance it keeps
// the latest frame of each kind (drive, activity, attach) with the token it was written under. A
// take empties all three and hands out only what was written under the token it presents, so a
// frame meant for an earlier link never reaches a new one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/socket.h"
#include "base/text/result.h"
#include "core/home/home.h"
#include "service/shell/drive_messages.h"

namespace kiv::shell {

class DriveHub {
 public:
  enum class Kind { drive, activity, attach };

  void write(Kind kind, std::string_view owner, std::string_view shell_id, std::string token,
             std::string frame);
  DriveResult take(std::string_view owner, std::string_view shell_id, std::string_view token);
  void clear(std::string_view owner, std::string_view shell_id);

 private:
  struct Slot {
    std::string token;
    std::string frame;
  };
  struct Slots {
    std::mutex mutex;
    std::map<std::string, Slot, std::less<>> slots;
  };

  Slots& slots_of(Kind kind);
  std::optional<std::string> take_slot(Kind kind, const std::string& key, std::string_view token);

  Slots drive_, activity_, attach_;
};

// Serves one connection until the peer closes it, sends what no hub serves, or breaks the framing.
// Launches that it is asked for are made for this home.
Result<> handle_drive_conn(const Home& home, DriveHub& hub, os::Socket socket);

// Binds the drive socket and serves it on its own threads for as long as the process runs.
Result<> start_drive_hub(const Home& home, const std::shared_ptr<DriveHub>& hub);

}  // namespace kiv::shell
