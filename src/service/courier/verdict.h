// What became of a message, as the courier tells it, and the one place that words it for the
// sender: `kiv send`, `kiv ring` and `kiv api` all print render(). Agents parse these lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/json/fwd.h"

namespace kiv::courier {

struct Verdict {
  enum class Kind {
    accepted,  // Delivered, or safe in a spool.
    no_perch,
    not_delivered,
    attachment_refused,  // Nothing was sent.
  };
  enum class Word {
    // Accepted here. A verdict of this node's carries the seal.
    sent,
    queued,
    queued_idle_only,
    deferred,
    // Accepted by the node that hosts the target.
    sent_wan,  // `detail` is the owner's word when it is not "delivered".
    // Nothing was sent.
    refused,
    empty,
    empty_ring,
    too_large,  // Of `size` bytes.
    send_fail,  // `detail` says why.
    not_listening,
    not_listening_active_only,
    not_typed,  // A message that was to be typed in or go nowhere; `detail` says why.
    wan_refused,
    wan_no_perch,
    wan_unconfirmed,
    wan_peer_silent,
    ambiguous,  // `detail` says why.
    unknown,
    excluded,
    wan_fail,  // `detail` says why.
    // The line is `detail` as it stands.
    stopped,
    attachment_refused,
  };

  Word word;
  std::string target;  // As the sender named it, or the owner's address for sent_wan.
  std::string node;    // Of the verdicts of another node.
  std::string detail;
  std::optional<std::string> seal;
  std::size_t size = 0;

  Kind kind() const;
};

// The line for the sender to read: "SENT:bob".
std::string render(const Verdict& verdict);

// The words by name, for a verdict that crosses from the daemon to the command.
const json::Names<Verdict::Word>& shape_of(json::For<Verdict::Word>);

}  // namespace kiv::courier
