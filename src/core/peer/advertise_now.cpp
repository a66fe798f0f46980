#include "core/peer/advertise_now.h"

#include <tuple>

#include "base/os/file.h"

namespace kiv::peer {

Path advertise_now_file(const Home& home) { return home.identity_dir() / "advertise-now"; }

Result<> request_advertise_now(const Home& home) {
  std::ignore = os::create_directories(home.identity_dir());  // The write will tell.
  return os::write_file(advertise_now_file(home), "");
}

}  // namespace kiv::peer
