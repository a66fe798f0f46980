/*
 * Lets a joiner learn a member's address through an identity that each side derives from a shared
 * token. The member binds an endpoint under that identity and answers a probe on it; the joiner
 * dials the identities of all its tokens side by side and takes the first address that comes back.
 * In one exchange the joiner sends a probe and ends its stream, the member replies with a length
 * and a JSON address, and the joiner hangs up.
 */
#include "link/pairing/meet.h"

#include <span>
#include <vector>

#include "base/json/json.h"
#include "base/os/channel.h"
#include "base/os/thread.h"
#include "base/text/binary.h"
#include "link/pairing/framing.h"

namespace kiv::pairing {
namespace {

using transport::Connection;
using transport::NodeAddr;
using Met = Result<NodeAddr, MeetError>;

constexpr std::string_view probe = "\x01";
constexpr std::size_t max_message_size = 4096;  // Of a probe and of a reply.

MeetError protocol_error(const Error& error) {
  const std::string_view text =
      error.kind == ErrorKind::timed_out ? std::string_view("meet probe timed out") : error.text;
  return {MeetErrorKind::protocol, fmt::format("rendezvous meet protocol error: {}", text)};
}

Result<NodeAddr> ask(const Connection& connection, os::Deadline deadline) {
  const auto stream = KIV_TRY(with_context("open_bi", connection.open_bi(deadline)));
  KIV_TRY(with_context("write probe", stream.send.write_all(probe, deadline)));
  // answer_probe reads to the end of the stream, so without this it would not get as far as
  // replying.
  KIV_TRY(with_context("finish probe", stream.send.finish()));

  const std::size_t size = KIV_TRY(read_length(stream.recv, deadline));
  if (size > max_message_size) return fail("meet reply too large: {}", size);
  const auto reply = KIV_TRY(with_context("read addr", stream.recv.read_exact(size, deadline)));
  return with_context("decode addr", json::read<NodeAddr>(reply));
}

Result<> answer_probe(const Connection& connection, const NodeAddr& answer, os::Deadline deadline) {
  const auto stream = KIV_TRY(with_context("accept_bi", connection.accept_bi(deadline)));
  KIV_TRY(with_context("read probe", stream.recv.read_to_end(max_message_size, deadline)));

  // In one step, since the joiner hangs up as soon as it has read the reply.
  const std::string reply = text::ByteWriter().field(json::write(answer)).take();
  KIV_TRY(with_context("write addr", stream.send.write_last(reply, deadline)));
  // The joiner's hanging up ends the exchange. If it stays past the deadline this is a failure,
  // and serve_once then closes from this side.
  if (!connection.closed(deadline)) return fail(ErrorKind::timed_out, "the joiner stayed");
  return {};
}

// Probes that run side by side. Dropping it cancels those that are left.
class ProbeRace {
 public:
  ProbeRace(const transport::NetEndpoint& endpoint, std::span<const RendezvousToken> tokens)
      : results_(tokens.size()) {
    for (const RendezvousToken& token : tokens) {
      const NodeAddr rendezvous{.id = rendezvous_identity(token).node_id()};
      // The thread refers to this object and to endpoint, so both must stay in place until it
      // ends. rendezvous is copied, as it lasts for only one turn of the loop.
      auto thread = os::Thread::start("meet-probe", [this, &endpoint, rendezvous] {
        report_fault(os::catch_fault([&] {
          results_.send(meet_at(endpoint, rendezvous, probe_limit, cancel_.get_token()));
        }));
      });
      // A thread that did not start still owes its token's result. Without one, a caller that
      // counts a result for each token would wait for it in vain.
      report_fault(thread);
      if (thread) threads_.push_back(*std::move(thread));
    }
  }
  ~ProbeRace() { cancel_.request_stop(); }

  // There is one for each token.
  Met next_result() { return results_.receive().value(); }

 private:
  void report_fault(const auto& result) {
    if (!result) results_.send(fail(protocol_error(with_context("probe task", result.error()))));
  }

  os::Channel<Met> results_;
  std::stop_source cancel_;
  // Must stay last: members are destroyed in reverse order, so the threads go before the stop
  // source and the channel that they use.
  std::vector<os::Thread> threads_;
};

}  // namespace

MeetError meet_net_error(const Error& error) {
  return {MeetErrorKind::net, fmt::format("rendezvous meet: {}", error)};
}

Met meet_via_rendezvous(const transport::NetEndpoint& endpoint,
                        std::span<const RendezvousToken> tokens) {
  // With no probes nothing would ever be sent, and the first next_result would have nothing to
  // receive.
  if (tokens.empty()) return fail(protocol_error({.text = "rendezvous window empty"}));
  ProbeRace race(endpoint, tokens);
  Met met = race.next_result();
  // With three tokens, a failure and then an address end the wait after two results, and leaving
  // the function cancels the third probe. If all fail, the error heard last is returned.
  for (std::size_t heard = 1; !met && heard < tokens.size(); ++heard) met = race.next_result();
  return met;
}

Met meet_via_rendezvous(const transport::NetEndpoint& endpoint, std::string_view subnet,
                        std::uint64_t step) {
  return meet_via_rendezvous(endpoint, rendezvous_window(subnet, step));
}

Met meet_at(const transport::NetEndpoint& endpoint, const NodeAddr& rendezvous,
            os::Deadline deadline, const std::stop_token& stop) {
  const auto dialed = endpoint.connect_with_alpn(rendezvous, transport::meet_alpn, deadline, stop);
  if (!dialed) {
    const Error& error = dialed.error();
    return fail(error.kind == ErrorKind::timed_out ? protocol_error(error) : meet_net_error(error));
  }
  // Closing the connection breaks off an ask that is still waiting when another probe has won. If
  // stop was requested before this line, the callback runs here at once.
  const std::stop_callback cancelled(stop, [&] { dialed->close(0, ""); });
  auto answer = ask(*dialed, deadline);
  dialed->close(0, answer ? "met" : "");
  if (!answer) return fail(protocol_error(answer.error()));
  return *std::move(answer);
}

Result<void, MeetError> RendezvousListener::serve_once(const NodeAddr& answer,
                                                       os::Duration limit) const {
  const auto connection = endpoint_.accept();
  if (!connection) {
    return fail(meet_net_error({.text = "endpoint bind failed: meet endpoint closed"}));
  }
  // The limit applies from here on; the wait in accept above is not given one.
  const auto answered = answer_probe(*connection, answer, limit);
  if (answered) return {};
  connection->close(0, "");
  return fail(protocol_error(answered.error()));
}

Result<RendezvousListener> bind_rendezvous(const RendezvousToken& token,
                                           transport::BindOptions options) {
  options.alpns = {transport::meet_alpn};
  if (options.scope == transport::BindScope::fixed_port) options.scope = transport::BindScope::any;
  const auto identity = rendezvous_identity(token);
  return RendezvousListener(KIV_TRY(transport::NetEndpoint::bind_scoped(identity, options)));
}

}  // namespace kiv::pairing
