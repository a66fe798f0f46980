/*
 * Passes signed releases between peers, as server and as puller, over a stream of update records.
 * The puller sends a query, verifies the offer that comes back, asks for the artifact, joins its
 * chunks in order and checks the whole against the offer before staging it in the release cache.
 * The server answers from its own cache and sends an artifact only under an id it has offered. The
 * worker runs one pull per step, records how it ended, and retires update notices that the staged
 * or running version has overtaken.
 */
#include "service/replication/update_feed.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/os/output.h"
#include "base/text/ascii.h"
#include "base/text/encoding.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/mail/notif_store.h"
#include "core/peer/ndjson.h"
#include "core/peer/update.h"
#include "core/protocol/version.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/stream_reader.h"
#include "service/notify/notifier.h"
#include "service/notify/update_notices.h"
#include "service/replication/registry_host.h"
#include "service/update/builtin_keys.h"

namespace kiv::replication {
namespace {

using peer::UpdRecord;
using K = peer::UpdKinds;
namespace served = update_served;
namespace pulled = update_pulled;

constexpr std::string_view staged_coalesce_key = "kiv-core:update-staged";

template <class Kind>
std::string line(Kind record) {
  return peer::encode_line<UpdRecord>(std::move(record));
}

// Tells whether the text parses as the kind it is staged as. The signature is not looked at here;
// the puller verifies it.
bool metadata_reads(const update::StagedUpdate& staged) {
  const std::string& text = staged.signed_release.metadata_json;
  return staged.kind == update::StagedUpdate::Kind::set ? bool(update::parse_set_meta(text))
                                                        : bool(update::parse_meta(text));
}

// One exchange with one peer. `take` is given the records in turn, and by the time it returns an
// outcome it has also finished the stream, so the caller must send nothing after that. Membership
// is settled at construction and holds for the whole exchange.
class Serve {
 public:
  Serve(dispatch::InboundStream& stream, const Home& home, const trust::RosterStore& roster)
      : stream_(stream),
        home_(home),
        cache_(update::ReleaseCache::of_home(home.root())),
        member_(roster.is_member_any(stream.peer.str())) {}

  // None while the exchange goes on.
  Result<std::optional<UpdateServeOutcome>> take(const UpdRecord& record) {
    if (const auto* query = std::get_if<K::Query>(&record)) return answer(*query);
    if (const auto* fetch = std::get_if<K::Fetch>(&record)) {
      // A fetch under an id that was not offered is passed over without a reply. Since only a
      // member is ever made an offer, this test is also what keeps artifacts from peers that are
      // not members.
      if (!offered_ || fetch->upd_id != *offered_) return std::nullopt;
      return send_artifact(fetch->upd_id, cache_.load_artifact(), "artifact unreadable");
    }
    if (const auto* fetch = std::get_if<K::FetchArtifact>(&record)) {
      if (!offered_ || fetch->upd_id != *offered_) return std::nullopt;
      return send_artifact(fetch->upd_id, cache_.load_artifact_for_platform(fetch->platform),
                           fmt::format("artifact for platform {} unreadable", fetch->platform));
    }
    if (const auto* status = std::get_if<K::StatusQuery>(&record)) return report(*status);
    return std::nullopt;
  }

 private:
  Result<std::optional<UpdateServeOutcome>> answer(const K::Query& query) {
    if (!member_) {
      // The same record that a member gets when there is nothing newer. The refusal shows only in
      // the outcome on this side.
      KIV_TRY(stream_.finish(line(K::UpToDate{query.upd_id})));
      return served::Refused{};
    }
    const auto staged = cache_.staged_update();
    // A staged release without a version counts as 0, and the comparison is strict: a peer at 7 is
    // offered 8, but not 7. Metadata that does not parse is not offered at all.
    const bool newer = staged && metadata_reads(*staged) &&
                       staged->version().value_or(0) > query.current_version &&
                       staged->channel() == query.channel;
    if (!newer) {
      KIV_TRY(stream_.finish(line(K::UpToDate{query.upd_id})));
      return served::UpToDate{};
    }
    KIV_TRY(stream_.send(line(K::Offer{query.upd_id, staged->signed_release.metadata_json,
                                       staged->signed_release.signature_hex})));
    // Set once the offer has gone out. A later query that is also answered with an offer replaces
    // the id, and fetches under the earlier one are then passed over.
    offered_ = query.upd_id;
    return std::nullopt;
  }

  Result<std::optional<UpdateServeOutcome>> send_artifact(const std::string& upd_id,
                                                          const Result<std::string>& artifact,
                                                          std::string_view unreadable) {
    // An artifact that cannot be read is reported to the peer and returned as an outcome. An error
    // from this method means that the stream itself failed.
    if (!artifact) {
      KIV_TRY(stream_.finish(
          line(K::Err{upd_id, fmt::format("{}: {}", unreadable, artifact.error())})));
      return served::Failed{artifact.error().text};
    }
    const std::string_view bytes = *artifact;
    // Offsets count the bytes before base64, because the puller compares them with the length it
    // has decoded so far. If a chunk held 4 bytes, an artifact of 10 would go out at 0, 4 and 8,
    // the last piece being 2 bytes long. An empty artifact sends no chunk, just Done with a total
    // of 0.
    for (std::size_t offset = 0; offset < bytes.size(); offset += peer::max_chunk_bytes) {
      const auto piece = bytes.substr(offset, peer::max_chunk_bytes);
      KIV_TRY(stream_.send(line(K::Chunk{upd_id, offset, text::base64_encode(piece)})));
    }
    KIV_TRY(stream_.finish(line(K::Done{upd_id, bytes.size()})));
    return served::Served{bytes.size()};
  }

  Result<std::optional<UpdateServeOutcome>> report(const K::StatusQuery& query) {
    if (!member_) {
      // Carries the id and leaves the other fields at their defaults, so a peer that is not a
      // member learns neither channel nor versions.
      KIV_TRY(stream_.finish(line(K::Status{.upd_id = query.upd_id})));
      return served::Refused{};
    }
    // Built for its channel alone; nothing is verified here.
    const auto policy = update::VerifyPolicy::production(home_.identity_dir(), 0, 0);
    KIV_TRY(stream_.finish(line(K::Status{query.upd_id, policy.channel, cache_.staged_version(),
                                          cache_.applied_version(), cache_.last_outcome()})));
    return served::StatusServed{};
  }

  dispatch::InboundStream& stream_;
  const Home& home_;
  const update::ReleaseCache cache_;
  const bool member_;
  std::optional<std::string> offered_;
};

// What the puller accepted of an offer, and the artifact as it arrives: only in order, and never
// more than the bounds let a release weigh.
class Pull {
 public:
  Pull(ipc::BrokerClient& broker, std::uint64_t stream_id, std::string upd_id,
       const update::VerifyPolicy& policy, const update::ReleaseCache& cache,
       const PullBounds& bounds)
      : broker_(broker),
        stream_id_(stream_id),
        upd_id_(std::move(upd_id)),
        policy_(policy),
        cache_(cache),
        too_large_(bounds.too_large),
        assembly_(bounds.max_artifact) {}

  // Sends the query with our side left open, since a fetch may follow, and then feeds the replies
  // to `take` until one settles the pull. If the replies end first, the pull fails even when an
  // offer was already accepted, and the partial artifact is lost with this object.
  Result<UpdatePullOutcome> run() {
    KIV_TRY(send(line(K::Query{upd_id_, policy_.current, policy_.channel}), false));
    ipc::RecordReader<UpdRecord> replies(
        broker_, stream_id_,
        {.quiet_bound = broker_.reply_read_deadline().remaining(), .blames_peer = true});
    while (const auto reply = KIV_TRY(replies.next())) {
      if (auto outcome = KIV_TRY(take(*reply))) return *std::move(outcome);
    }
    return fail("peer closed mid-pull (re-query to recover)");
  }

 private:
  Result<> send(const std::string& bytes, bool finish) const {
    KIV_TRY(broker_.net_stream_send(stream_id_, bytes, std::nullopt, finish));
    return {};
  }

  // Null for a record of another kind and also for one under another id. `take` therefore passes
  // over foreign records instead of failing on them.
  template <class Kind>
  const Kind* ours(const UpdRecord& record) const {
    const auto* found = std::get_if<Kind>(&record);
    return found && found->upd_id == upd_id_ ? found : nullptr;
  }

  Result<std::optional<UpdatePullOutcome>> take(const UpdRecord& record) {
    if (const auto* offer = ours<K::Offer>(record)) return judge(*offer);
    if (ours<K::UpToDate>(record)) {
      KIV_TRY(send("", true));
      return pulled::UpToDate{};
    }
    if (const auto* chunk = ours<K::Chunk>(record)) return append(*chunk);
    if (const auto* done = ours<K::Done>(record)) return finish(*done);
    if (const auto* err = ours<K::Err>(record)) return fail("peer failed: {}", err->message);
    return std::nullopt;
  }

  Result<std::optional<UpdatePullOutcome>> judge(const K::Offer& offer) {
    const update::SignedRelease signed_release{offer.metadata_json, offer.signature_hex};
    // The offer does not say whether it is a set or a single release, so it is tried as a set
    // first and as a single release after that.
    const auto as_set = update::verify_update_set_metadata(signed_release, policy_);
    if (as_set) {
      // A set may verify and still hold nothing for this platform. That ends the pull before any
      // artifact is asked for.
      const auto entry = as_set->artifact_for(update::this_triple);
      if (!entry) {
        KIV_TRY(send("", true));
        return pulled::Rejected{entry.error()};
      }
      return fetch(signed_release, (*entry)->artifact_sha256, /*is_set=*/true);
    }
    const auto as_single = update::verify_metadata(signed_release, policy_);
    if (as_single) return fetch(signed_release, as_single->artifact_sha256, /*is_set=*/false);
    KIV_TRY(send("", true));
    // If the metadata was malformed as a set, the attempt as a single release has the more telling
    // error. If it did read as a set, the reason the set was turned down is the one to report.
    return pulled::Rejected{as_set.error().is<update::reject::Malformed>() ? as_single.error()
                                                                           : as_set.error()};
  }

  // Asks for the artifact of an offer that verified, unless the bounds leave it alone. Its digest
  // names it if it proves too large.
  Result<std::optional<UpdatePullOutcome>> fetch(const update::SignedRelease& offer,
                                                 std::string_view artifact_sha256, bool is_set) {
    // Lowercased so that one digest written in either case matches the same entry. The digests in
    // the set came through here too, by way of the TooLarge outcome.
    digest_ = text::ascii_lower(artifact_sha256);
    if (too_large_.contains(digest_)) {
      KIV_TRY(send("", true));
      return pulled::Declined{};
    }
    // A set `offer_` is what lets chunks and Done through, so it is stored only after the offer
    // has verified and the bounds have not declined it.
    offer_ = offer;
    is_set_ = is_set;
    // The request is the last thing this side sends, so it also finishes our half of the stream. A
    // set has to be told which platform's artifact is wanted; a single release has just one.
    KIV_TRY(send(is_set ? line(K::FetchArtifact{upd_id_, std::string(update::this_triple)})
                        : line(K::Fetch{upd_id_}),
                 true));
    return std::nullopt;
  }

  // Only after an offer that verified. The stream ends with this pull, so the peer stops sending.
  Result<std::optional<UpdatePullOutcome>> append(const K::Chunk& chunk) {
    if (!offer_) return fail(ErrorKind::invalid_data, "peer sent a chunk before any Offer");
    auto appended = assembly_.append(chunk.offset, chunk.data_b64);
    if (appended) return std::nullopt;
    // Overflow is an outcome and not an error, so that the digest reaches the worker, which
    // remembers it. A wrong offset or bad base64 fails the pull instead.
    if (assembly_.overflowed()) return pulled::TooLarge{digest_, std::move(appended.error().text)};
    return fail(std::move(appended).error());
  }

  Result<std::optional<UpdatePullOutcome>> finish(const K::Done& done) {
    if (!offer_) return fail("peer sent Done before any Offer");
    // Fails unless the peer's total equals the bytes received, so a short artifact never gets as
    // far as the plan.
    const std::string artifact = KIV_TRY(assembly_.take(done.total));
    // The offer was verified on its metadata alone. This is the first check that has the artifact
    // itself, and it must pass before anything is written to the cache.
    const auto plan = is_set_
                          ? update::plan_verified_update_set(update::this_build, *offer_,
                                                             update::this_triple, artifact, policy_)
                          : update::plan_verified(update::this_build, *offer_, artifact, policy_);
    if (!plan) return pulled::Rejected{plan.error()};
    if (is_set_) {
      KIV_TRY(cache_.stage_update_set(*offer_, {{std::string(update::this_triple), artifact}}));
    } else {
      KIV_TRY(cache_.stage(*offer_, artifact));
    }
    return pulled::Staged{*plan};
  }

  ipc::BrokerClient& broker_;
  const std::uint64_t stream_id_;
  const std::string upd_id_;
  // The policy, the cache and the set of digests belong to the caller and are held by reference,
  // so a Pull must not outlive the call that made it.
  const update::VerifyPolicy& policy_;
  const update::ReleaseCache& cache_;
  const std::set<std::string>& too_large_;
  std::optional<update::SignedRelease> offer_;
  std::string digest_;
  bool is_set_ = false;
  ArtifactAssembly assembly_;
};

// The consent notice stands until the staged release is applied, or this build is already as new
// as the release it names.
void dismiss_staged_notice_if_caught_up(const update::ReleaseCache& cache, mail::NotifStore& store,
                                        const SubnetName& subnet) {
  const auto staged = cache.staged_version();
  if (!staged) return;
  // With 5 staged, an applied version of 5 or more is enough. A missing applied version counts as
  // 0.
  const bool applied = cache.applied_version().value_or(0) >= *staged;
  const auto update = cache.staged_update();
  const auto product = update ? update->product_version() : std::nullopt;
  const auto running = parse_version(product_version);
  const auto offered = product ? parse_version(*product) : std::nullopt;
  // Both versions have to parse. If either does not, the notice stays until the release is
  // applied.
  const bool caught_up = running && offered && *running >= *offered;
  if (!applied && !caught_up) return;
  std::ignore = store.dismiss_by_coalesce_key(subnet.str(), staged_coalesce_key);
}

// The first word of a body that reads as a dotted version, such as "v0.71.0" in "… v0.71.0 is".
std::optional<std::string> advertised_version(std::string_view body) {
  for (const auto word : text::split_whitespace(body)) {
    // Letters, digits and dots are kept at the ends of a word and anything else is cut, so
    // "(v0.71.0)," becomes "v0.71.0".
    const auto is_kept = [](char c) { return text::is_ascii_alnum(c) || c == '.'; };
    std::size_t begin = 0, end = word.size();
    while (begin < end && !is_kept(word[begin])) ++begin;
    while (end > begin && !is_kept(word[end - 1])) --end;
    const std::string_view candidate = word.substr(begin, end - begin);
    std::string_view bare = candidate;
    while (bare.starts_with('v')) bare.remove_prefix(1);
    // A word without a dot is no version, so a plain number such as "71" is passed over.
    if (bare.find('.') == std::string_view::npos) continue;
    bool dotted = true;
    for (const auto part : text::split(bare, ".")) {
      dotted &= !part.empty() &&
                std::ranges::all_of(part, [](char c) { return text::is_ascii_digit(c); });
    }
    // Returned with its leading "v", which `parse_version` drops. Two parts are enough here, as in
    // "1.2", but `parse_version` wants three, so the caller skips such a row.
    if (dotted) return std::string(candidate);
  }
  return std::nullopt;
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
  std::string_view rest = text::trim(text);
  while (rest.starts_with('v')) rest.remove_prefix(1);
  VersionTriple triple{};
  const auto parts = text::split(rest, ".");
  if (parts.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto number = text::parse_unsigned<std::uint64_t>(parts[i]);
    if (!number) return std::nullopt;
    triple[i] = *number;
  }
  return triple;
}

std::size_t retire_passed_update_rows(mail::NotifStore& store, std::string_view subnet,
                                      std::string_view running_version) {
  const auto rows = store.undismissed(subnet);
  const auto running = parse_version(running_version);
  // Rows that cannot be read, or a running version that does not parse, retire nothing; the caller
  // cannot tell this from having had nothing to retire.
  if (!rows || !running) return 0;
  std::size_t count = 0;
  for (const auto& row : *rows) {
    if (row.from_id != "kiv-update") continue;
    const auto advertised = advertised_version(row.body);
    const auto version = advertised ? parse_version(*advertised) : std::nullopt;
    // An equal version is retired too: running 0.71.0 dismisses a row for 0.71.0 and keeps one for
    // 0.72.0. A row without a readable version is kept.
    if (!version || *running < *version) continue;
    // Counts a row only if the store reports that it was dismissed. A failure is passed over and
    // the remaining rows are still tried.
    if (const auto dismissed = store.dismiss(row.notif_id); dismissed && *dismissed) {
      os::report("NOTIF_UPDATE_RETIRE:{}: advertised {} <= running {} (keyless legacy row)",
                 row.notif_id, *advertised, running_version);
      ++count;
    }
  }
  return count;
}

// Accepts a chunk only at the point where the last one ended, so a gap, a repeat or a swap fails.
// A chunk that fails for whatever reason leaves the bytes as they were.
Result<> ArtifactAssembly::append(std::uint64_t offset, std::string_view data_b64) {
  if (offset != bytes_.size()) {
    return fail(ErrorKind::invalid_data, "chunk at {} where {} was due", offset, bytes_.size());
  }
  const auto bytes = text::base64_decode(data_b64);
  if (!bytes) return fail(ErrorKind::invalid_data, "chunk at {}: {}", offset, bytes.error());
  // Tested before the bytes grow, and the limit itself is allowed: with a limit of 10 and 8 held,
  // a chunk of 2 fits and one of 3 does not. The flag lets the caller tell this failure from the
  // others, which have the same error kind.
  if (bytes_.size() + bytes->size() > limit_) {
    overflowed_ = true;
    return fail(ErrorKind::invalid_data, "artifact larger than {} bytes", limit_);
  }
  bytes_ += *bytes;
  return {};
}

Result<std::string> ArtifactAssembly::take(std::uint64_t total) {
  if (total != bytes_.size()) {
    return fail(ErrorKind::unexpected_eof, "artifact incomplete: {} of {} bytes", bytes_.size(),
                total);
  }
  // Moves the bytes out, so this is for one successful call at the end of the assembly.
  return std::move(bytes_);
}

Result<UpdateServeOutcome> serve_update(dispatch::InboundStream& stream, const Home& home,
                                        const trust::RosterStore& roster) {
  Serve serve(stream, home, roster);
  auto records = stream.records<UpdRecord>();
  while (const auto record = KIV_TRY(records.next())) {
    if (auto outcome = KIV_TRY(serve.take(*record))) return *std::move(outcome);
  }
  // The peer ended its side without an outcome being reached. This is how a pull looks from here
  // when the puller rejects or declines the offer, since it then finishes with no further record.
  KIV_TRY(stream.finish());
  return served::Detached{};
}

std::string outcome_text(const UpdateServeOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, served::Served>) {
          return fmt::format("Served {{ bytes: {} }}", o.bytes);
        } else if constexpr (std::is_same_v<T, served::UpToDate>) {
          return "UpToDate";
        } else if constexpr (std::is_same_v<T, served::Refused>) {
          return "Refused";
        } else if constexpr (std::is_same_v<T, served::Failed>) {
          return fmt::format("Failed({})", o.text);
        } else if constexpr (std::is_same_v<T, served::Detached>) {
          return "Detached";
        } else {
          // Whatever is not named above lands here, so a new outcome would be called
          // "StatusServed" until it gets its own branch.
          return "StatusServed";
        }
      },
      outcome);
}

Result<UpdatePullOutcome> request_update(ipc::BrokerClient& broker, std::uint64_t conn_id,
                                         std::uint64_t op_id, const update::VerifyPolicy& policy,
                                         const update::ReleaseCache& cache,
                                         const PullBounds& bounds) {
  KIV_TRY(ipc::refuse_unbounded_carrier(broker, "an update pull"));
  const ipc::NetStreamOpened opened = KIV_TRY(broker.net_open_stream_classed(
      conn_id, ipc::Operation{op_id, ipc::Minter::pump}, ipc::StreamLifetime::durable));
  // The operation id also names the exchange: operation 12 queries as "upd-12", and replies under
  // another name are passed over.
  auto outcome =
      Pull(broker, opened.stream_id, fmt::format("upd-{}", op_id), policy, cache, bounds).run();
  // After a broker that did not answer in time, more calls would only wait as long again.
  if (outcome || outcome.error().kind != ErrorKind::timed_out) {
    // Failures to tidy up are ignored, so that the result of the pull is what the caller sees.
    std::ignore = broker.net_stream_unsubscribe(opened.stream_id);
    std::ignore = broker.net_stream_retire_with(opened.stream_id, /*terminal=*/true);
  }
  return outcome;
}

// Tidies the notices first, whether or not a pull follows, and then pulls from this one peer. A
// rejected or oversized release is recorded and the step still succeeds; errors of the pull itself
// are returned.
Result<> UpdateWorker::peer_step(const PeerIo& peer, const SubnetName& subnet, const NodeId& node,
                                 const RoundCtx&) {
  const auto cache = update::ReleaseCache::of_home(home_.root());
  if (auto store = mail::NotifStore::open(home_)) {
    dismiss_staged_notice_if_caught_up(cache, *store, subnet);
    retire_passed_update_rows(*store, subnet.str(), product_version);
  }
  auto policy = update::VerifyPolicy::production(home_.identity_dir(), 0, update::wall_ms());
  // A release already staged on our channel raises the version to beat, so the same one is not
  // pulled again. One staged on another channel does not count.
  if (cache.staged_channel() == policy.channel) policy.current = cache.staged_version().value_or(0);
  // Without keys no offer could verify, so the step ends before it uses up an operation id or
  // opens a stream.
  if (policy.keys.empty()) return {};
  const std::uint64_t op_id = KIV_TRY(peer.epoch.next_epoch());
  // Made empty for a node not met before. The pull reads this same set through `bounds`, and the
  // insertion below makes the next pull from this node decline the release. Other nodes have their
  // own sets, so each may be tried once.
  std::set<std::string>& too_large = too_large_[node];
  const PullBounds bounds{.max_artifact = max_artifact_, .too_large = too_large};
  const auto outcome =
      KIV_TRY(request_update(peer.broker, peer.conn_id, op_id, policy, cache, bounds));
  if (const auto* rejected = std::get_if<pulled::Rejected>(&outcome)) {
    os::report("UPDATE_REJECTED:{}:{}", node.str(), rejected->reason.display());
    std::ignore = cache.record_last_outcome("rejected:" + rejected->reason.display());
    return {};
  }
  // A release this node cannot hold is no fault of the peer's: said once, and not asked for again.
  if (const auto* oversized = std::get_if<pulled::TooLarge>(&outcome)) {
    os::report("UPDATE_REJECTED:{}:{}", node.str(), oversized->text);
    std::ignore = cache.record_last_outcome("rejected:" + oversized->text);
    too_large.insert(oversized->artifact_sha256);
    return {};
  }
  if (const auto* staged = std::get_if<pulled::Staged>(&outcome)) {
    return announce_staged(cache, subnet, node, staged->plan);
  }
  // Up to date and declined both end here, and neither touches the recorded last outcome.
  return {};
}

Result<> UpdateWorker::announce_staged(const update::ReleaseCache& cache, const SubnetName& subnet,
                                       const NodeId& node, const update::UpdatePlan& plan) {
  const auto version = cache.staged_version();
  const std::string version_text = version ? fmt::to_string(*version) : "?";
  os::report("UPDATE_STAGED:{}:{} (from {})", version_text, update::class_name(plan.update_class),
             node.str());
  std::ignore = cache.record_last_outcome("staged");
  // Updating by itself only spares the user the question: applying stays the user's command.
  if (full_auto_update_) return {};
  const auto staged = cache.staged_update();
  const auto product = staged ? staged->product_version() : std::nullopt;
  // Prefers the product version, such as "v0.71.0". Without one, staged version 12 is shown as
  // "(release 12)".
  const std::string note = product ? "v" + *product : fmt::format("(release {})", version_text);
  auto notifier = notify::Notifier::open(home_);
  // A notifier that does not open fails the step, while a notice that cannot be produced is just
  // reported. The release stays staged either way.
  if (!notifier) return fail("{}", notifier.error());
  const auto changelog = update::changelog_url();
  const auto produced = notifier->produce_and_first_fire(
      registry_.node(),
      notify::consent_notice(
          subnet.str(), note,
          changelog.empty() ? std::nullopt : std::optional<std::string_view>(changelog)));
  if (!produced) os::report("UPDATE_NOTIF_FAIL:{}", produced.error());
  return {};
}

}  // namespace kiv::replication
