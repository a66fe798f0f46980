#include "app/daemon/ready_file.h"

#include <fcntl.h>

#include <tuple>

#include "base/crypto/hash.h"
#include "base/json/json.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/this_process.h"
#include "base/text/encoding.h"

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

// In pieces, so that the brain never holds a copy of the whole executable; given back, so large a
// block would also have the allocator keep freed memory up to its size from then on.
std::optional<std::string> current_exe_hash() {
  constexpr std::size_t piece_size = 64 * 1024;
  const auto file = os::open_file("/proc/self/exe", O_RDONLY);
  if (!file) return std::nullopt;
  crypto::Sha256 hash;
  for (std::uint64_t offset = 0;;) {
    const auto piece = os::read_from(*file, offset, piece_size);
    if (!piece) return std::nullopt;
    if (piece->empty()) return text::hex_encode(hash.finish());
    hash.update(*piece);
    offset += piece->size();
  }
}

}  // namespace kiv::daemon
