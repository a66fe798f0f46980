// A message for an endpoint that one of the sessions hosts.

#include "base/os/output.h"
#include "base/text/encoding.h"
#include "base/text/utf8.h"
#include "core/home/markers.h"
#include "service/broker/broker.h"
#include "service/broker/own_kinds.h"

namespace kiv::broker {
namespace {

// The sender spools a message that is not typed.
ipc::EndpointInjected decline(const std::string& endpoint, bool is_idle) {
  if (is_idle) {
    os::report(
        "ENDPOINT_INJECT:{}: no working translation binary (absent/faulted/worker-gone) -> SPOOLED "
        "(idle window), not injected",
        endpoint);
  } else {
    os::report("ENDPOINT_INJECT:{}: endpoint ACTIVE -> spool (deferred hint), not injected",
               endpoint);
  }
  return {.endpoint = endpoint, .spool_deferred = !is_idle};
}

}  // namespace

Result<> dispatch_endpoint_input(Client& client, const ipc::EndpointInputReq& request) {
  const auto bytes = text::base64_decode(request.data_b64);
  if (!bytes) return fail("bad endpoint-input base64: {}", bytes.error());
  const SessionRef session = client.broker().sessions().session_for_endpoint(request.endpoint);
  if (!session) {
    client.reply(ipc::EndpointInjected{.endpoint = request.endpoint});
    return {};
  }
  const bool is_idle = session->perch && home::is_idle_at(*session->perch);
  if (!(is_idle || request.native) || !session->translator->offer(text::utf8_lossy(*bytes))) {
    client.reply(decline(request.endpoint, is_idle));
    return {};
  }
  os::report("ENDPOINT_INJECT:{} ({} bytes → translation binary{})", request.endpoint,
             bytes->size(), is_idle ? "" : ", native mid-active");
  client.reply(ipc::EndpointInjected{.endpoint = request.endpoint, .delivered = true});
  return {};
}

}  // namespace kiv::broker
