#include "service/supervisor/service_client.h"

#include "link/ipc/handshake.h"
#include "link/ipc/socket_names.h"

namespace kiv::supervisor {
namespace {

constexpr std::chrono::seconds status_budget{5};

template <class Reply>
Result<Reply> call_service_control(const Home& home, const ipc::Frame& request,
                                   os::Deadline deadline) {
  ipc::FrameStream stream = KIV_TRY(ipc::connect_local(ipc::service_socket_name(home), deadline));
  KIV_TRY(stream.write_frame(request, deadline));
  ipc::Envelope reply = KIV_TRY(stream.read_frame(deadline));
  return reply.take<Reply>();
}

}  // namespace

Result<std::vector<ServiceStatus>> adapter_service_status(const Home& home,
                                                          std::optional<std::string> only) {
  auto report = call_service_control<AdapterServiceStatusReport>(
      home, AdapterServiceStatusReq{std::move(only)}, status_budget);
  if (!report && report.error().kind == ErrorKind::timed_out) {
    return fail(ErrorKind::timed_out,
                "the daemon did not answer within the service-control budget");
  }
  return KIV_TRY(std::move(report)).services;
}

Result<std::vector<OptionOutcome>> adapter_service_reconcile(const Home& home, std::string adapter,
                                                             ReconcileReason reason) {
  // An older daemon reads a request without a reason as a registration.
  const AdapterServiceReconcileReq request{
      std::move(adapter),
      reason == ReconcileReason::registration ? std::nullopt : std::optional(reason)};
  auto reply = call_service_control<AdapterServiceReconciled>(home, request, os::Deadline::never());
  return KIV_TRY(std::move(reply)).outcomes;
}

}  // namespace kiv::supervisor
