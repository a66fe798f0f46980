// kiv endpoint fork.
#include <utility>

#include "app/cli/endpoint/help.h"
#include "app/cli/endpoint/verbs.h"
#include "app/endpoint/purge.h"
#include "app/endpoint/stop.h"
#include "base/os/clock.h"
#include "base/text/quote.h"
#include "core/peer/node_labels.h"
#include "core/peer/node_names.h"
#include "core/protocol/address.h"
#include "service/remote/wan_fork.h"

namespace kiv::cli {
namespace {

using remote::ForkFailure;
using remote::ForkRequest;

// Forks an endpoint either on this node or on the node that holds it. cmd_fork packs the arguments
// into a ForkRequest, and fork_anywhere hands it to fork_send_remote first, even for a bare id.
// The outcome kind then decides: local and not_found go on to fork_here, which copies and may
// delete the source, while the other kinds only become a message and an exit code. Failures of a
// local fork are worded by report_fork_failure.
int report_fork_failure(const ForkRequest& fork, const ErrorOf<ForkFailure>& error) {
  switch (error.kind) {
    case ForkFailure::no_source:
      return failed("NO_SOURCE:{} — not on this node, and no node in view holds it", fork.source);
    case ForkFailure::taken: return failed("TAKEN:{} — {}", fork.new_id, error);
    case ForkFailure::no_subnet:
      return failed("NO_SUBNET:{} — this node is not a member; the fork's home must be held",
                    fork.subnet);
    case ForkFailure::invalid:
      os::eprintln("BAD_FORK:{} -> {}: {}", fork.source, fork.new_id, error);
      // Splits the exit code: 2 when the new id does not even parse, which is a usage error, and 1
      // when the id is well formed but the fork is invalid for another reason.
      return EndpointId::parse(fork.new_id) ? 1 : 2;
    case ForkFailure::failed: return failed("FORK_FAIL:{}", error);
  }
  // Reaching this is undefined behaviour, so a kind added to ForkFailure needs its own case above.
  std::unreachable();
}

int fork_here(const Home& home, const ForkRequest& fork, bool delete_source) {
  const auto source = EndpointId::parse(fork.source);
  // Checked before the copy, so that a refusal leaves nothing half done. A running source blocks
  // only the deleting form; a plain fork goes ahead. A source that does not parse skips this test
  // and is left to fork_local.
  if (delete_source && source && endpoint::is_running(home, *source)) {
    return failed(
        "SOURCE_ONLINE:{0} — --delete-source would orphan its session. Stop it first (`kiv "
        "endpoint stop {0}`). NOTHING was forked and NOTHING was deleted.",
        *source);
  }
  if (const auto forked = remote::fork_local(home, fork, os::now_secs()); !forked) {
    return report_fork_failure(fork, forked.error());
  }
  // Deletion comes strictly after a successful copy, so a failed fork leaves the source in place.
  // The value() call relies on fork_local having refused a source that is no valid id.
  if (delete_source) {
    if (const auto deleted = endpoint::delete_fork_source(home, source.value()); !deleted) {
      // The exit status is a failure although the new endpoint now exists; a script must not take
      // it to mean that no fork was made.
      return failed("DELETE_SOURCE_FAIL:{}: {} (the fork is complete; re-run to delete)",
                    fork.source, deleted.error());
    }
    os::eprintln("SOURCE_DELETED:{}", fork.source);
  }
  return succeeded("FORKED:{} -> {} (home={}, copied-then-independent)", fork.source, fork.new_id,
                   fork.subnet);
}

int fork_anywhere(const Home& home, const ForkRequest& fork, bool delete_source) {
  using Kind = remote::ForkSendOutcome::Kind;
  const auto outcome = remote::fork_send_remote(home, fork, delete_source);
  // Worked out once for all the cases below, and escaped because a label with control characters
  // would otherwise reach the terminal raw.
  const std::string node = text::escape_controls(
      peer::node_label_display(outcome.node, peer::resolve_node_label(home, outcome.node)));
  switch (outcome.kind) {
    case Kind::local: {
      // The address may name this node.
      const EndpointId source = protocol::Address::parse(fork.source).value().id;
      // fork_here parses the source as a bare EndpointId, so the address is cut down to its id:
      // `scout@desk` typed on desk becomes `scout`. The delete flag is still honoured on this
      // path.
      return fork_here(home, {source, fork.new_id, fork.subnet}, delete_source);
    }
    // Tried locally all the same; if the source is not here either, fork_local's no_source failure
    // gives the NO_SOURCE message.
    case Kind::not_found: return fork_here(home, fork, delete_source);
    case Kind::ambiguous: return failed("{}", outcome.text);
    case Kind::forked:
      return succeeded("FORKED:{} -> {} on {} (home={}, copied-then-independent)", fork.source,
                       fork.new_id, node, fork.subnet);
    case Kind::declined:
      return failed("FORK_REFUSED:{} on {} — {}", fork.source, node,
                    text::escape_controls(outcome.text));
    // Here and for peer_silent the result is unknown, not negative: the messages say only that
    // nothing is confirmed, so look at the other node before trying again.
    case Kind::no_reply:
      return failed(
          "FORK_UNCONFIRMED:{} on {} — no answer. Either that node does not know this verb yet, or "
          "it did not admit this node for FORK. Nothing is confirmed forked.",
          fork.source, node);
    case Kind::peer_silent:
      return failed(
          "FORK_PEER_SILENT:{} on {} — that node accepted the request and never answered within "
          "the reply budget; it may be wedged or overloaded. Nothing is confirmed forked.",
          fork.source, node);
    case Kind::delete_source_remote:
      return failed(
          "REMOTE_FORK_NO_DELETE:{} lives on {} — a fork across nodes never deletes the source, so "
          "--delete-source cannot be honoured here. NOTHING was forked and NOTHING was deleted.\n"
          "  re-run without --delete-source to fork it, or delete the source from the node that "
          "holds it",
          fork.source, node);
    case Kind::failed: return failed("FORK_FAIL:{}: {}", fork.source, outcome.text);
  }
  std::unreachable();
}

int cmd_fork(const Invocation& call) {
  const ForkRequest fork{
      .source = call.text("src"), .new_id = call.text("new_id"), .subnet = call.text("--subnet")};
  return fork_anywhere(call.home(), fork, call.has("--delete-source"));
}

}  // namespace

Command endpoint_fork_command() {
  return Command("fork", "Fork an endpoint into another subnet as a NEW identity")
      .details(endpoint_help::fork)
      .positional("src", "The source endpoint (qualified `id@node` forks one a paired peer holds)")
      .positional("new_id", "The fork's id (must differ from the source on the same node)")
      .required_option("--subnet", "The fork's anchor subnet — the target (must be a member)")
      .flag("--delete-source", "Delete the source endpoint (perch + tracked mind) after the copy")
      .runs(cmd_fork);
}

}  // namespace kiv::cli
