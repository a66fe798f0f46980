#include "service/supervisor/service_host.h"

#include "base/os/output.h"
#include "link/ipc/accept_loop.h"
#include "link/ipc/broker_conn.h"
#include "link/ipc/handshake.h"
#include "link/ipc/socket_names.h"

namespace kiv::supervisor {
namespace {

Result<ipc::Frame> answer(ServiceSet& services, ipc::Envelope request) {
  if (request.is<AdapterServiceStatusReq>()) {
    const auto asked = KIV_TRY(request.take<AdapterServiceStatusReq>());
    return AdapterServiceStatusReport{services.status(asked.only)};
  }
  if (request.is<AdapterServiceReconcileReq>()) {
    const auto asked = KIV_TRY(request.take<AdapterServiceReconcileReq>());
    return AdapterServiceReconciled{
        services.reconcile(asked.reason.value_or(ReconcileReason::registration), asked.adapter)};
  }
  os::report("SERVICE_CONTROL_UNKNOWN_OP:{} — closing the connection", request.kind);
  return fail(ErrorKind::unsupported, "unknown request");
}

// Any failure closes the connection without a word.
Result<> handle_service_conn(ServiceSet& services, ipc::FrameStream stream) {
  KIV_TRY(ipc::recv_hello(stream));
  while (true) {
    ipc::Envelope request = KIV_TRY(stream.read_frame());
    const ipc::Frame reply = KIV_TRY(answer(services, std::move(request)));
    KIV_TRY(stream.write_frame(reply, ipc::client_write_bound()));
  }
}

Result<> serve_service_control(os::Listener listener, const std::shared_ptr<ServiceSet>& services) {
  return ipc::accept_for_good(std::move(listener), "service-conn", [services](os::Socket socket) {
    std::ignore = handle_service_conn(*services, ipc::FrameStream(std::move(socket)));
  });
}

void boot(ServiceSet& services) {
  for (const OptionOutcome& each : services.reconcile(ReconcileReason::boot)) {
    os::report("SERVICE_BOOT:{}: {}", each.option, display_name(each.outcome));
  }
}

}  // namespace

Result<> open_service_control(const std::shared_ptr<ServiceSet>& services) {
  if (auto bound = os::Listener::bind_abstract(ipc::service_socket_name(services->home()))) {
    KIV_TRY(serve_service_control(*std::move(bound), services));
  }
  return {};
}

Result<> boot_services(const std::shared_ptr<ServiceSet>& services) {
  return os::start_detached("service-boot", [services] { boot(*services); });
}

}  // namespace kiv::supervisor
