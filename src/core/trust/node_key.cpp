#include "core/trust/node_key.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/encoding.h"
#include "base/text/trim.h"
#include "core/trust/access_store.h"

namespace kiv::trust {
namespace {

using protocol::Identity;

constexpr std::string_view io_context = "node.key io";

Result<Identity> read_key(const Path& file) {
  const auto content = os::read_text_file(file);
  if (!content) return fail(with_context(io_context, content.error()));
  const auto seed = text::hex_decode_array<32>(text::trim(*content));
  if (!seed) {
    return fail(ErrorKind::invalid_data,
                "{} exists but is corrupt; restore it (or delete it to deliberately mint a NEW "
                "node identity — old trust/registry rows will not recognize this node), then "
                "restart the daemon with `kiv node stop` and `kiv node start`",
                file.native());
  }
  return Identity::from_seed(*seed);
}

// The key as loaded, while its file is the one that it was loaded from: a send asks for it more
// than once, and deriving the public key from the seed costs far more than the look at the file.
// The key is never rewritten, but a person may restore or replace the file under a running process:
// another file, or one written since, is read again.
class LoadedKeys {
 public:
  static LoadedKeys& shared() {
    static auto* const keys = new LoadedKeys;
    return *keys;
  }

  Result<Identity> read(const Path& file) {
    const auto info = os::file_info(file);
    if (!info) return read_key(file);  // Which tells why.
    {
      const std::lock_guard lock(mutex_);
      const auto found = keys_.find(file.native());
      if (found != keys_.end() && is_same(found->second.info, *info)) return found->second.identity;
    }
    Result<Identity> read = read_key(file);
    if (read) {
      const std::lock_guard lock(mutex_);
      keys_.insert_or_assign(file.native(), Kept{*info, *read});
    }
    return read;
  }

 private:
  struct Kept {
    os::FileInfo info;
    Identity identity;
  };

  static bool is_same(const os::FileInfo& kept, const os::FileInfo& now) {
    return kept.is_same_file(now) && kept.size == now.size && kept.modified_ns == now.modified_ns;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Kept> keys_;  // By the file's path, one for each home.
};

Result<Identity> read_kept_key(const Path& file) { return LoadedKeys::shared().read(file); }

Result<Identity> create_key(const Path& file) {
  Identity identity = Identity::generate();
  const auto written =
      os::atomic_write(file, text::hex_encode(identity.seed()),
                       {.durable = true, .mode = 0600, .replace = false, .create_parents = true});
  if (written) return identity;
  const bool lost_the_race = written.error().kind == ErrorKind::already_exists;
  if (lost_the_race) return read_kept_key(file);
  return fail(with_context(io_context, written.error()));
}

}  // namespace

Result<Identity> load_or_create_node_key(const Home& home) {
  const Path file = home.node_key_file();
  Result<Identity> stored = read_kept_key(file);
  if (!stored && stored.error().kind == ErrorKind::not_found) {
    Result<Identity> created = create_key(file);
    // A store that can't be written now is minted, and announced, at its first load.
    if (created) std::ignore = write_first_access_store(home);
    return created;
  }
  return stored;
}

std::optional<Identity> load_existing_node_key(const Home& home) {
  const Result<Identity> stored = read_kept_key(home.node_key_file());
  return stored ? std::optional(*stored) : std::nullopt;
}

std::optional<NodeId> own_node_hex(const Home& home) {
  const Result<Identity> identity = load_or_create_node_key(home);
  return identity ? std::optional(identity->node_id()) : std::nullopt;
}

}  // namespace kiv::trust
