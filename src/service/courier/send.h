// Sending one message on behalf of the calling process, as `kiv send` and the harness API both do:
// past the access gate, into an event, and down the first road that is open.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "core/home/caller.h"
#include "core/home/home.h"
#include "core/home/spool.h"
#include "core/protocol/address.h"
#include "service/courier/verdict.h"  // IWYU pragma: export
#include "service/roads/roads.h"

namespace kiv::broker {
class Broker;
}

namespace kiv::courier {

struct Letter;

// Whether the message is typed into the target's session even in the middle of a turn.
enum class Native {
  no,
  preferred,
  forced,  // That or nothing: it is never spooled.
};
const json::Names<Native>& shape_of(json::For<Native>);

// What the sender asks. The daemon, which sends on a command's behalf, is handed it as it stands
// over the broker's socket: all but the caller, the seal and the attachments, since a request that
// has them stays in the command.
struct SendRequest {
  static constexpr std::string_view frame_kind = "send-message";
  protocol::Address target;
  // For a caller that has proved who it is. Otherwise its session and its ancestry tell.
  std::optional<home::Caller> caller;
  // The sender that the message names, in place of the calling endpoint. The gate never sees it.
  std::optional<std::string> from;
  std::string body;  // UTF-8.
  home::DeliveryWindow window = home::DeliveryWindow::anytime;
  bool ephemeral = false;
  Native native = Native::no;
  std::optional<std::string> json_payload;
  bool user_msg = false;  // Asks for the user's authority, which an agent is not given.
  std::optional<std::string> reply_to;
  // The operator approves the body at the sender's controller before it goes, and the message
  // carries the seal's token. The subnet that binds the seal, if not the one that the two share.
  bool seal = false;
  std::optional<std::string> seal_subnet;
  // Serves the message's attachments once the gate has admitted it, and gives the value of its
  // "attachments" attribute (none without any), or the text that stops the send.
  std::function<Result<std::optional<std::string>, std::string>()> attach;
};
const json::Shape<SendRequest>& shape_of(json::For<SendRequest>);

// How a send is carried out where it is done. A process sends for itself with the defaults; the
// daemon, which sends on a command's behalf, with its own.
struct SendContext {
  // The roads that it may take here, in order.
  roads::Roads order = roads::sent_here;
  // The daemon's own broker, which is asked directly to type the message in.
  broker::Broker* broker = nullptr;
  // The target is known to have no address in the registry, so no listener.
  bool unaddressed = false;
  // The target is known to be an endpoint of this node (mail::is_reachable), looked at as the
  // send began: the send does not look again.
  bool here = false;
  // Told of the letter once it is composed, before it is logged as sent and any road is tried.
  // False stops the send, with nothing logged or delivered.
  std::function<bool(const Letter&)> composed;
};

// Warnings that do not stop the message go to standard error on the way.
Verdict send_message(const Home& home, const SendRequest& request, const SendContext& context = {});

// The same, done whole by the daemon where it runs and may (see daemon_send.h), and otherwise by
// the calling process. The verdict and the lines on the way are the same on either road.
Verdict send(const Home& home, const SendRequest& request);

}  // namespace kiv::courier
