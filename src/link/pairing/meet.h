// Finding a member of a subnet by the subnet's name. Members listen under its rendezvous identity
// (rendezvous.h), and answer a joiner's probe with the address of their real endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string_view>
#include <utility>

#include "link/pairing/rendezvous.h"
#include "link/transport/endpoint.h"

namespace kiv::pairing {

// For one probe, on either side; the joiner's includes connecting.
inline constexpr std::chrono::seconds probe_limit{7};

enum class MeetErrorKind { net, protocol };
using MeetError = ErrorOf<MeetErrorKind>;

// An endpoint's failure as a rendezvous error.
MeetError meet_net_error(const Error& error);

// Probes the identities of all the tokens at once, and gives the first answer, or else the last
// failure. The answer is anyone's word until a pairing with it has succeeded.
Result<transport::NodeAddr, MeetError> meet_via_rendezvous(const transport::NetEndpoint& endpoint,
                                                           std::span<const RendezvousToken> tokens);
// Those of the name, at this step and the two around it.
Result<transport::NodeAddr, MeetError> meet_via_rendezvous(const transport::NetEndpoint& endpoint,
                                                           std::string_view subnet,
                                                           std::uint64_t step);

// One probe.
Result<transport::NodeAddr, MeetError> meet_at(const transport::NetEndpoint& endpoint,
                                               const transport::NodeAddr& rendezvous,
                                               os::Deadline deadline = probe_limit,
                                               const std::stop_token& stop = {});

class RendezvousListener {
 public:
  explicit RendezvousListener(transport::NetEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  // Waits for a probe, and gives it `limit` to fetch `answer` and hang up. A failure of kind `net`
  // means that the listener is closed; after any other it can serve the next.
  Result<void, MeetError> serve_once(const transport::NodeAddr& answer,
                                     os::Duration limit = probe_limit) const;

  // Ends serve_once, from any thread.
  void close() const { endpoint_.close(); }

  transport::NodeAddr addr() const { return endpoint_.addr(); }

 private:
  transport::NetEndpoint endpoint_;
};

// `options` are those of the node's main endpoint, whose protocols and fixed port it does not take.
// Fails as NetEndpoint::bind_scoped does.
Result<RendezvousListener> bind_rendezvous(const RendezvousToken& token,
                                           transport::BindOptions options);
inline Result<RendezvousListener> bind_rendezvous(std::string_view subnet, std::uint64_t step,
                                                  transport::BindOptions options) {
  return bind_rendezvous(rendezvous_token(subnet, step), std::move(options));
}

}  // namespace kiv::pairing
