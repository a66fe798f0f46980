/*
 * Carries context branches between two nodes as a bundle cut into chunks, and holds both ends of
 * the exchange. The puller sends one request with the tips that it has, writes the chunks to a
 * scratch file and merges them on Done. The server sorts the requested branches by policy, names
 * the refused ones in a Deny, then sends the bundle and a closing Done or Err. The sync id ties
 * the records together, so each end has to use the one from the request.
 */
#include "service/replication/branch_sync.h"

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/os/file.h"
#include "base/text/encoding.h"
#include "base/text/quote.h"
#include "core/context/bundle.h"
#include "core/context/layout.h"
#include "core/peer/sync.h"
#include "link/ipc/stream_reader.h"

namespace kiv::replication {
namespace {

using peer::SyncRecord;

constexpr std::string_view refusal_message = "refused: not synced/visible to this origin";
// What a pull takes from a peer at most: far beyond any context's branches.
constexpr std::uint64_t max_bundle_bytes = std::uint64_t{1} << 30;

// Removes the file however the scope is left.
class ScratchFile {
 public:
  explicit ScratchFile(Path path) : path_(std::move(path)) {}
  // Not copyable, since two owners would both remove the same path, the first while the other may
  // still use it.
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() { std::ignore = os::remove_file_if_present(path_); }

  const Path& path() const { return path_; }

 private:
  Path path_;
};

// Null means either another kind of record or another sync id, so Pull::run passes over records of
// a different exchange without failing.
template <class Kind>
const Kind* kind_of(const SyncRecord& record, std::string_view sync_id) {
  const auto* found = std::get_if<Kind>(&record);
  return found && found->sync_id == sync_id ? found : nullptr;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Good for one exchange: run() moves the report out and take_bundle closes the file, so a further
// pull needs a new object.
class Pull {
 public:
  Pull(ipc::BrokerClient& broker, std::uint64_t stream_id, const context::ContextStore& store,
       const Path& scratch_dir, std::string sync_id)
      : broker_(broker),
        stream_id_(stream_id),
        store_(store),
        sync_id_(std::move(sync_id)),
        received_(scratch_dir / fmt::format("recv-{}.bundle", bundle_stem(sync_id_))) {}

  Result<SyncPullReport> run(const std::vector<std::string>& refs) {
    KIV_TRY(send_request(refs));
    KIV_TRY(os::create_parent_directories(received_.path()));
    // Truncating matters, because take_bundle compares the file's size with the total that the
    // server names, and leftover bytes would count.
    file_ = KIV_TRY(os::open_file(received_.path(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    ipc::RecordReader<SyncRecord> replies(
        broker_, stream_id_,
        {.quiet_bound = broker_.reply_read_deadline().remaining(), .blames_peer = true});
    while (const auto reply = KIV_TRY(replies.next())) {
      if (const auto* deny = kind_of<SyncRecord::Deny>(*reply, sync_id_)) {
        // A refusal does not end the pull: the server goes on with the other branches.
        report_.denied.insert(report_.denied.end(), deny->refs.begin(), deny->refs.end());
      } else if (const auto* chunk = kind_of<SyncRecord::Chunk>(*reply, sync_id_)) {
        KIV_TRY(write_chunk(*chunk));
      } else if (const auto* done = kind_of<SyncRecord::Done>(*reply, sync_id_)) {
        KIV_TRY(take_bundle(*done, refs));
        return std::move(report_);
      } else if (const auto* err = kind_of<SyncRecord::Err>(*reply, sync_id_)) {
        return fail("sync refused: {}", err->message);
      }
    }
    // Chunks alone are not enough. Without Done neither the total nor the list of branches is
    // known, so nothing is merged.
    return fail(ErrorKind::unexpected_eof, "stream ended before Done");
  }

 private:
  Result<> send_request(const std::vector<std::string>& refs) const {
    SyncRecord::Request request{.sync_id = sync_id_, .refs = refs};
    for (const std::string& branch : refs) {
      // A branch with no tip here is left out of have_tips, and the server then asks for its
      // bundle without a starting point.
      if (auto tip = KIV_TRY(store_.branch_store().tip(branch))) {
        request.have_tips.emplace(branch, *std::move(tip));
      }
    }
    // The request is all that this side sends, so sending is finished at once while the replies
    // are still to be read.
    KIV_TRY(broker_.net_stream_send(stream_id_, peer::encode_line<SyncRecord>(request),
                                    std::nullopt,
                                    /*finish=*/true));
    return {};
  }

  // Decodes one chunk and writes it at its own offset. The offset is compared with the limit
  // first, so that the subtraction cannot wrap. The limit is 1073741824 bytes: at offset
  // 1073741820 a chunk of 4 bytes fits and one of 5 is refused.
  Result<> write_chunk(const SyncRecord::Chunk& chunk) const {
    const auto bytes = text::base64_decode(chunk.data_b64);
    if (!bytes)
      return fail(ErrorKind::invalid_data, "bundle chunk at {}: {}", chunk.offset, bytes.error());
    // A peer names the offset, and a file is written wherever it says.
    if (chunk.offset > max_bundle_bytes || bytes->size() > max_bundle_bytes - chunk.offset) {
      return fail(ErrorKind::invalid_data, "bundle chunk at {} goes past the {} bytes of a bundle",
                  chunk.offset, max_bundle_bytes);
    }
    return os::write_at(file_, chunk.offset, *bytes);
  }

  // Only the branches that were asked for are merged: a peer names whatever it likes.
  Result<> take_bundle(const SyncRecord::Done& done, const std::vector<std::string>& asked) {
    // The size has to be read before the reset, which closes the descriptor.
    const std::uint64_t size = KIV_TRY(os::file_info(file_)).size;
    file_.reset();
    // A total of 0 means that there is no bundle to open. Refusals noted earlier are still in the
    // report.
    if (done.total == 0) return {};
    if (size != done.total) {
      return fail(ErrorKind::unexpected_eof, "bundle incomplete: {} of {} bytes", size, done.total);
    }
    const auto fetched = KIV_TRY(context::fetch_bundle(store_.branch_store(), received_.path()));
    bool project_moved = false;
    for (const std::string& branch : done.refs) {
      const auto tip = fetched.find(branch);
      // A branch that the bundle lacks or that was not requested is passed over without an error.
      if (tip == fetched.end() || !contains(asked, branch)) continue;
      report_.merged.push_back(KIV_TRY(context::apply_fetched(store_, branch, tip->second)));
      project_moved |= branch.starts_with(context::project_branch_prefix);
    }
    // One nudge covers the whole pull, however many project branches were merged.
    if (project_moved) store_.nudge_index(context::GlobalScope{});
    return {};
  }

  ipc::BrokerClient& broker_;
  const std::uint64_t stream_id_;
  const context::ContextStore& store_;
  // Must stay declared above received_: members are initialised in this order, and the file's name
  // is made from this id.
  const std::string sync_id_;
  const ScratchFile received_;
  os::Fd file_;
  SyncPullReport report_;
};

class Serve {
 public:
  Serve(dispatch::InboundStream& stream, const SyncRecord::Request& request, const Path& bundle)
      : stream_(stream), request_(request), bundle_(bundle) {}

  // The stream is finished before an outcome is returned: with Err for Failed, a bare Done for
  // UpToDate, and a Done with size and branches for Sent.
  Result<SyncServeOutcome> run(const context::ContextStore& store, const SyncPolicy& policy) {
    std::vector<context::BundleRequest> wanted;
    std::vector<std::string> denied;
    for (const std::string& branch : request_.refs) {
      // The policy is asked about the node that the stream belongs to, not about anything in the
      // request, which the peer words itself.
      if (!policy.allows(branch, stream_.peer.str())) {
        denied.push_back(branch);
        continue;
      }
      const auto have = request_.have_tips.find(branch);
      wanted.push_back(
          {branch, have == request_.have_tips.end() ? std::nullopt : std::optional(have->second)});
    }
    // Has to go out before the closing record, because the puller stops reading at Done or Err.
    if (!denied.empty()) {
      KIV_TRY(stream_.send(
          line(SyncRecord::Deny{.refs = denied, .message = std::string(refusal_message)})));
    }
    KIV_TRY(os::create_parent_directories(bundle_.path()));
    const auto refs = context::create_bundle(store.branch_store(), bundle_.path(), wanted);
    if (!refs) {
      KIV_TRY(
          stream_.finish(line(SyncRecord::Err{.message = "bundle failed: " + refs.error().text})));
      return SyncServeKinds::Failed{refs.error().text};
    }
    if (refs->empty()) {
      KIV_TRY(stream_.finish(line(SyncRecord::Done{})));
      return SyncServeKinds::UpToDate{std::move(denied)};
    }
    // The total is what was read and sent, not a size taken beforehand, so it matches what the
    // puller should find in its file.
    const std::uint64_t size = KIV_TRY(send_chunks());
    KIV_TRY(stream_.finish(line(SyncRecord::Done{.total = size, .refs = *refs})));
    return SyncServeKinds::Sent{size, *refs, std::move(denied)};
  }

 private:
  // Every record of the exchange carries its id.
  template <class Kind>
  std::string line(Kind record) const {
    record.sync_id = request_.sync_id;
    return peer::encode_line<SyncRecord>(record);
  }

  // Reads until an empty piece marks the end, and the offset reached is the total. If a chunk held
  // 4 bytes, a file of 10 would go out at offsets 0, 4 and 8, and the result would be 10.
  Result<std::uint64_t> send_chunks() const {
    const os::Fd file = KIV_TRY(os::open_file(bundle_.path()));
    std::uint64_t offset = 0;
    while (true) {
      const std::string piece = KIV_TRY(os::read_from(file, offset, peer::max_chunk_bytes));
      if (piece.empty()) return offset;
      KIV_TRY(stream_.send(
          line(SyncRecord::Chunk{.offset = offset, .data_b64 = text::base64_encode(piece)})));
      offset += piece.size();
    }
  }

  dispatch::InboundStream& stream_;
  // Refers to the record held by serve_sync, which outlives this object because Serve is used
  // there as a temporary.
  const SyncRecord::Request& request_;
  const ScratchFile bundle_;
};

}  // namespace

Result<std::vector<std::string>> branches_to_pull(const context::BranchStore& store,
                                                  const SyncPolicy& policy,
                                                  std::string_view peer_node,
                                                  const peer::SubnetRegistry* registry) {
  std::vector<std::string> refs;
  for (const context::BranchTip& tip : KIV_TRY(store.branch_tips_by_recency())) {
    if (policy.allows(tip.name, peer_node)) refs.push_back(tip.name);
  }
  // Without a registry the result is just the branches held here.
  if (!registry) return refs;
  for (const auto& entry : registry->by_id) {
    std::string branch = context::agent_branch(entry.first.str());
    // Keeps a branch that is already listed from being requested twice, and applies the policy to
    // registry entries as it does to local branches.
    if (!contains(refs, branch) && policy.allows(branch, peer_node))
      refs.push_back(std::move(branch));
  }
  return refs;
}

// The result is as long as the id: "pull-7/a.b" gives "pull-7_a_b". With no slash or dot left, it
// cannot lead out of the scratch directory. Different ids can share a stem, as "a/b" and "a.b" do,
// so a caller that needs a unique name must add something of its own.
std::string bundle_stem(std::string_view sync_id) {
  std::string stem(sync_id);
  for (char& c : stem) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain && c != '-') c = '_';
  }
  return stem;
}

Result<SyncPullReport> request_sync(ipc::BrokerClient& broker, std::uint64_t conn_id,
                                    const std::vector<std::string>& refs, ipc::Operation opening,
                                    const context::ContextStore& store, const Path& scratch_dir) {
  // Comes before the stream is opened, so a refusal leaves nothing to clean up.
  KIV_TRY(ipc::refuse_unbounded_carrier(broker, "a branch pull"));
  const ipc::NetStreamOpened opened =
      KIV_TRY(broker.net_open_stream_classed(conn_id, opening, ipc::StreamLifetime::durable));
  // The operation id gives both names: 42 makes the sync id "pull-42" and the file
  // "recv-pull-42.bundle".
  Pull pull(broker, opened.stream_id, store, scratch_dir, fmt::format("pull-{}", opening.op_id));
  auto report = pull.run(refs);
  // After a broker that did not answer in time, more calls would only wait as long again.
  if (report || report.error().kind != ErrorKind::timed_out) {
    // Errors of the clean-up are dropped, so the caller gets the result of the pull itself.
    std::ignore = broker.net_stream_unsubscribe(opened.stream_id);
    std::ignore = broker.net_stream_retire_with(opened.stream_id, /*terminal=*/true);
  }
  return report;
}

Result<SyncServeOutcome> serve_sync(dispatch::InboundStream& stream,
                                    const context::ContextStore& store, const SyncPolicy& policy,
                                    const Path& scratch_dir) {
  auto records = stream.records<SyncRecord>();
  while (const auto record = KIV_TRY(records.next())) {
    const auto* request = std::get_if<SyncRecord::Request>(&*record);
    // Other kinds of record before the request are skipped. The return below leaves the loop, so a
    // second request on the stream is not served.
    if (!request) continue;
    // The peer chose the sync id, and another peer may choose the same one.
    const Path bundle = scratch_dir / fmt::format("serve-{}-{}.bundle", stream.stream_id,
                                                  bundle_stem(request->sync_id));
    return Serve(stream, *request, bundle).run(store, policy);
  }
  // The peer closed without a request; this side still has to finish its own direction.
  KIV_TRY(stream.finish());
  return SyncServeKinds::Detached{};
}

std::string outcome_text(const SyncServeOutcome& outcome) {
  using K = SyncServeKinds;
  if (const auto* sent = std::get_if<K::Sent>(&outcome)) {
    // Doubled braces print as single ones.
    return fmt::format("Sent {{ bytes: {}, refs: {}, denied: {} }}", sent->bytes,
                       text::quote(sent->refs), text::quote(sent->denied));
  }
  if (const auto* current = std::get_if<K::UpToDate>(&outcome)) {
    return fmt::format("UpToDate {{ denied: {} }}", text::quote(current->denied));
  }
  if (const auto* failed = std::get_if<K::Failed>(&outcome)) {
    return fmt::format("Failed({})", text::quote(failed->text));
  }
  // The other three kinds have returned above, and this one has no fields to show.
  return "Detached";
}

}  // namespace kiv::replication
