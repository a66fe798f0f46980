// Passes staged releases between the members of a subnet. The serving side hands out what is
// staged here without judging it; the pulling side trusts nothing it is sent until it has checked
// it against its own release keys, and stages it only then.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/os/path.h"
#include "base/text/result.h"
#include "core/home/home.h"
#include "core/mail/notif_store.h"
#include "core/trust/roster.h"
#include "service/dispatch/family_table.h"
#include "service/replication/worker.h"
#include "service/update/plan.h"
#include "service/update/release_cache.h"

namespace kiv::replication {

// A pull accepts no artifact larger than this, whatever the peer says.
inline constexpr std::uint64_t max_pulled_artifact = 256ull << 20;

// The artifact of a pull as its chunks arrive: each must follow the ones before it, so that no
// offset a peer names can make this node hold more than one release's bytes.
class ArtifactAssembly {
 public:
  explicit ArtifactAssembly(std::uint64_t limit = max_pulled_artifact) : limit_(limit) {}

  Result<> append(std::uint64_t offset, std::string_view data_b64);
  // The bytes, once `total` of them have come.
  Result<std::string> take(std::uint64_t total);
  // Whether a chunk was refused because the artifact would have passed the limit, rather than
  // for being out of place or unreadable.
  bool overflowed() const { return overflowed_; }

 private:
  std::uint64_t limit_;
  std::string bytes_;
  bool overflowed_ = false;
};

namespace update_served {
struct Served {
  std::uint64_t bytes = 0;
};
struct UpToDate {};
struct Refused {};
struct Failed {
  std::string text;
};
struct Detached {};
struct StatusServed {};
}  // namespace update_served
using UpdateServeOutcome =
    std::variant<update_served::Served, update_served::UpToDate, update_served::Refused,
                 update_served::Failed, update_served::Detached, update_served::StatusServed>;

Result<UpdateServeOutcome> serve_update(dispatch::InboundStream& stream, const Home& home,
                                        const trust::RosterStore& roster);
std::string outcome_text(const UpdateServeOutcome& outcome);

namespace update_pulled {
struct Rejected {
  update::RejectReason reason;
};
struct Staged {
  update::UpdatePlan plan;
};
struct UpToDate {};
// The artifact grew past the pull's limit, and was dropped unstaged.
struct TooLarge {
  std::string artifact_sha256;  // As the offer signed it, in lower case.
  std::string text;             // "artifact larger than … bytes"
};
// The offer named an artifact that the pull was told to leave alone; nothing was fetched.
struct Declined {};
}  // namespace update_pulled
using UpdatePullOutcome =
    std::variant<update_pulled::Rejected, update_pulled::Staged, update_pulled::UpToDate,
                 update_pulled::TooLarge, update_pulled::Declined>;

// What a pull leaves alone. Nothing in an offer says how large its artifact is, so one that is too
// large shows only as it arrives; its digest, once known, spares the next pull of it.
struct PullBounds {
  std::uint64_t max_artifact = max_pulled_artifact;
  std::set<std::string> too_large;  // Artifact digests in lower case.
};

Result<UpdatePullOutcome> request_update(ipc::BrokerClient& broker, std::uint64_t conn_id,
                                         std::uint64_t op_id, const update::VerifyPolicy& policy,
                                         const update::ReleaseCache& cache,
                                         const PullBounds& bounds = {});

// "v0.70.0" and " 0.70.0 " give (0, 70, 0); parts past the third are ignored.
using VersionTriple = std::array<std::uint64_t, 3>;
std::optional<VersionTriple> parse_version(std::string_view text);

// Dismisses the subnet's update notices from older keyless rows that advertise a version this
// build has already reached. Gives how many it dismissed.
std::size_t retire_passed_update_rows(mail::NotifStore& store, std::string_view subnet,
                                      std::string_view running_version);

// Asks each peer, on its cadence, for a release newer than the one staged here, and asks the
// user's consent once one is staged. An artifact that a peer's offer brought past `max_artifact`
// is not pulled from that peer again while the worker lives, nor does it count against the peer.
class UpdateWorker : public PumpWorker {
 public:
  UpdateWorker(Home home, RegistryHost& registry, os::Duration cadence, bool full_auto_update,
               std::uint64_t max_artifact = max_pulled_artifact)
      : home_(std::move(home)),
        registry_(registry),
        cadence_(cadence),
        full_auto_update_(full_auto_update),
        max_artifact_(max_artifact) {}

  os::Duration cadence() const override { return cadence_; }
  Result<> peer_step(const PeerIo& peer, const SubnetName& subnet, const NodeId& node,
                     const RoundCtx& round) override;

 private:
  Result<> announce_staged(const update::ReleaseCache& cache, const SubnetName& subnet,
                           const NodeId& node, const update::UpdatePlan& plan);

  Home home_;
  RegistryHost& registry_;
  os::Duration cadence_;
  bool full_auto_update_;
  std::uint64_t max_artifact_;
  // The digests of artifacts found too large, by the peer that offered them.
  std::map<NodeId, std::set<std::string>> too_large_;
};

}  // namespace kiv::replication
