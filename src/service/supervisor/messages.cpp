#include "service/supervisor/messages.h"

#include "base/json/shape.h"

namespace kiv::supervisor {

std::string_view display_name(ServiceOutcome outcome) {
  switch (outcome) {
    case ServiceOutcome::started: return "Started";
    case ServiceOutcome::already_running: return "AlreadyRunning";
    case ServiceOutcome::held: return "Held";
    case ServiceOutcome::bind_deferred: return "BindDeferred";
    case ServiceOutcome::latched: return "Latched";
    case ServiceOutcome::startup_fault: return "StartupFault";
    case ServiceOutcome::unrecognized: break;
  }
  return "Unrecognized";
}

const json::Names<ServiceLatch>& shape_of(json::For<ServiceLatch>) {
  using enum ServiceLatch;
  static const json::Names<ServiceLatch> known{
      {none, "none"},
      {gave_up, "gave_up"},
      {startup_fault, "startup_fault"},
      {unrecognized, "unrecognized"},
  };
  static const auto names = known.otherwise(unrecognized);
  return names;
}

const json::Names<ServiceOutcome>& shape_of(json::For<ServiceOutcome>) {
  using enum ServiceOutcome;
  static const json::Names<ServiceOutcome> known{
      {started, "started"},
      {already_running, "already_running"},
      {held, "held"},
      {bind_deferred, "bind_deferred"},
      {latched, "latched"},
      {startup_fault, "startup_fault"},
      {unrecognized, "unrecognized"},
  };
  static const auto names = known.otherwise(unrecognized);
  return names;
}

const json::Shape<ServiceStatus>& shape_of(json::For<ServiceStatus>) {
  static const json::Shape<ServiceStatus> shape{
      json::required("option", &ServiceStatus::option),
      json::optional("start", &ServiceStatus::start),
      json::required("supervised", &ServiceStatus::supervised),
      json::required("held", &ServiceStatus::held),
      json::defaulted("latch", &ServiceStatus::latch),
      json::optional("detail", &ServiceStatus::detail),
      json::optional("advisory", &ServiceStatus::advisory),
  };
  return shape;
}

const json::Shape<OptionOutcome>& shape_of(json::For<OptionOutcome>) {
  static const json::Shape<OptionOutcome> shape{
      json::required("option", &OptionOutcome::option),
      json::required("outcome", &OptionOutcome::outcome),
      json::optional("detail", &OptionOutcome::detail),
  };
  return shape;
}

const json::Shape<AdapterServiceStatusReq>& shape_of(json::For<AdapterServiceStatusReq>) {
  static const json::Shape<AdapterServiceStatusReq> shape{
      json::optional("only", &AdapterServiceStatusReq::only),
  };
  return shape;
}

const json::Shape<AdapterServiceStatusReport>& shape_of(json::For<AdapterServiceStatusReport>) {
  static const json::Shape<AdapterServiceStatusReport> shape{
      json::defaulted("services", &AdapterServiceStatusReport::services),
  };
  return shape;
}

const json::Names<ReconcileReason>& shape_of(json::For<ReconcileReason>) {
  static const json::Names<ReconcileReason> names{
      {ReconcileReason::boot, "boot"},
      {ReconcileReason::registration, "registration"},
      {ReconcileReason::hold_release, "hold_release"},
      {ReconcileReason::bind, "bind"},
  };
  return names;
}

const json::Shape<AdapterServiceReconcileReq>& shape_of(json::For<AdapterServiceReconcileReq>) {
  static const json::Shape<AdapterServiceReconcileReq> shape{
      json::required("adapter", &AdapterServiceReconcileReq::adapter),
      json::optional("reason", &AdapterServiceReconcileReq::reason),
  };
  return shape;
}

const json::Shape<AdapterServiceReconciled>& shape_of(json::For<AdapterServiceReconciled>) {
  static const json::Shape<AdapterServiceReconciled> shape{
      json::defaulted("outcomes", &AdapterServiceReconciled::outcomes),
  };
  return shape;
}

}  // namespace kiv::supervisor
