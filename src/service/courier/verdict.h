// What became of a message, as the courier tells it, and the one place that words it for the
// sender: `kiv send`, `kiv ring` and `kiv api` all print render(). Agents parse these lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "core/mail/fate.h"

namespace kiv::courier {

// What the daemon answers the command that asked it to send.
struct Verdict {
  static constexpr std::string_view frame_kind = "send-done";
  enum class Kind {
    accepted,  // Delivered, or safe in a spool.
    no_perch,
    not_delivered,
  };

  mail::Fate fate = mail::Fate::failed;
  std::string target;  // As the sender named it, or the owner's address for another node's.
  // The node that hosts the target, when the fate is that node's word.
  std::string node;
  // Why, where the fate says only that the message did not go: the line itself for stopped and
  // attachment_refused. For peer_silent, what of this node's own may be why, if anything.
  std::string detail;
  std::optional<std::string> seal;  // Only a verdict of this node's carries it.
  std::size_t size = 0;             // Of a message too_large.

  Kind kind() const;
};

const json::Shape<Verdict>& shape_of(json::For<Verdict>);

// The line for the sender to read: "SENT:bob".
std::string render(const Verdict& verdict);

// Why a message that was to be typed in now, or go nowhere, was not: for the detail of not_typed.
std::string why_not_typed(mail::Fate fate);

}  // namespace kiv::courier
