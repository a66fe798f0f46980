#include "core/trust/node_key.h"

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

Result<Identity> create_key(const Path& file) {
  Identity identity = Identity::generate();
  const auto written =
      os::atomic_write(file, text::hex_encode(identity.seed()),
                       {.durable = true, .mode = 0600, .replace = false, .create_parents = true});
  if (written) return identity;
  const bool lost_the_race = written.error().kind == ErrorKind::already_exists;
  if (lost_the_race) return read_key(file);
  return fail(with_context(io_context, written.error()));
}

}  // namespace

Result<Identity> load_or_create_node_key(const Home& home) {
  const Path file = home.node_key_file();
  Result<Identity> stored = read_key(file);
  if (!stored && stored.error().kind == ErrorKind::not_found) {
    Result<Identity> created = create_key(file);
    // A store that can't be written now is minted, and announced, at its first load.
    if (created) std::ignore = write_first_access_store(home);
    return created;
  }
  return stored;
}

std::optional<Identity> load_existing_node_key(const Home& home) {
  const Result<Identity> stored = read_key(home.node_key_file());
  return stored ? std::optional(*stored) : std::nullopt;
}

std::optional<NodeId> own_node_hex(const Home& home) {
  const Result<Identity> identity = load_or_create_node_key(home);
  return identity ? std::optional(identity->node_id()) : std::nullopt;
}

}  // namespace kiv::trust
