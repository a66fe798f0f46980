#include "service/replication/servers.h"

#include "core/context/context_store.h"
#include "service/replication/branch_sync.h"
#include "service/replication/notif_feed.h"
#include "service/replication/seal_feed.h"
#include "service/replication/update_feed.h"

namespace kiv::replication {
namespace {

using dispatch::InboundStream;

// A bundle that fails is a served outcome: the peer has been told, and a retry would fail again.
Result<std::string> serve_branch_pull(const Home& home, InboundStream& stream) {
  const auto store = KIV_TRY(context::ContextStore::open_or_init(home));
  const auto outcome =
      KIV_TRY(serve_sync(stream, store, SyncPolicy::load(home), serving_scratch_dir(home)));
  return outcome_text(outcome);
}

// Judged against the roster as it stands when the stream comes in.
Result<std::string> serve_update_stream(const Home& home, InboundStream& stream) {
  return outcome_text(KIV_TRY(serve_update(stream, home, trust::RosterStore::load(home))));
}

}  // namespace

dispatch::Server seal_feed_server(const Home& home) {
  return [home](InboundStream& stream) { return serve_seal_feed(home, stream); };
}

dispatch::Server notif_feed_server(const Home& home) {
  return [home](InboundStream& stream) { return serve_notif_feed(home, stream); };
}

dispatch::Server branch_pull_server(const Home& home) {
  return [home](InboundStream& stream) { return serve_branch_pull(home, stream); };
}

dispatch::Server update_server(const Home& home) {
  return [home](InboundStream& stream) { return serve_update_stream(home, stream); };
}

Path serving_scratch_dir(const Home& home) { return home / "scratch" / "net"; }
Path pulling_scratch_dir(const Home& home) { return home / "scratch" / "pump"; }

}  // namespace kiv::replication
