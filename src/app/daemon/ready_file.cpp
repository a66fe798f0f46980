#include "app/daemon/ready_file.h"

#include <tuple>

#include "base/crypto/hash.h"
#include "base/json/json.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/this_process.h"

namespace kiv::daemon {

Path ready_file_path(const Home& home) { return home / "brain.ready"; }

Readiness read_ready(const Home& home) {
  const std::string text = os::read_file(ready_file_path(home)).value_or("");
  const json::Value ready = json::parse(text).value_or(nullptr);
  return {ready["generation"].as_u64(), std::optional<std::string>(ready["exe_hash"].as_string())};
}

void write_ready(const Home& home, std::uint64_t generation,
                 const std::optional<std::string>& exe_hash) {
  json::Object ready{{"pid", os::own_pid()}, {"generation", generation}};
  if (exe_hash) ready.set("exe_hash", *exe_hash);
  const std::string text = json::write(ready);
  const Path path = ready_file_path(home);
  std::ignore = os::read_file(path) == text ? os::set_modified_ms(path, os::now_ms())
                                            : os::atomic_write(path, text);
}

std::optional<std::string> current_exe_hash() {
  const auto bytes = os::read_file("/proc/self/exe");
  if (!bytes) return std::nullopt;
  return crypto::sha256_hex(*bytes);
}

}  // namespace kiv::daemon
