// What is said about adapters' services, on the daemon's service socket and under --json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"

namespace kiv::supervisor {

// Why a service is no longer relaunched. `unrecognized` is how a newer daemon's word reads.
enum class ServiceLatch { none, gave_up, startup_fault, unrecognized };

// What a reconcile did about one service.
enum class ServiceOutcome {
  started,
  already_running,
  held,
  bind_deferred,
  latched,
  startup_fault,
  unrecognized,
};

// For the log: "AlreadyRunning".
std::string_view display_name(ServiceOutcome outcome);

struct ServiceStatus {
  std::string option;
  std::optional<std::string> start;  // "boot" or "bind". None when no adapter declares it.
  bool supervised = false;           // Running, or about to be relaunched.
  bool held = false;
  ServiceLatch latch = ServiceLatch::none;
  std::optional<std::string> detail;    // Of the latch.
  std::optional<std::string> advisory;  // The service's own word on how it is doing.
};

struct OptionOutcome {
  std::string option;
  ServiceOutcome outcome = ServiceOutcome::unrecognized;
  std::optional<std::string> detail;  // Of a startup fault.
};

struct AdapterServiceStatusReq {
  static constexpr std::string_view frame_kind = "adapter_service_status";
  std::optional<std::string> only;  // An adapter's name.
};

struct AdapterServiceStatusReport {
  static constexpr std::string_view frame_kind = "adapter_service_status_report";
  std::vector<ServiceStatus> services;
};

// What asks for a reconcile. Only `bind` may start a service that waits for its first shell.
enum class ReconcileReason { boot, registration, hold_release, bind };
const json::Names<ReconcileReason>& shape_of(json::For<ReconcileReason>);

struct AdapterServiceReconcileReq {
  static constexpr std::string_view frame_kind = "adapter_service_reconcile";
  std::string adapter;
  std::optional<ReconcileReason> reason;  // None from an older caller: registration.
};

struct AdapterServiceReconciled {
  static constexpr std::string_view frame_kind = "adapter_service_reconciled";
  std::vector<OptionOutcome> outcomes;
};

const json::Names<ServiceLatch>& shape_of(json::For<ServiceLatch>);
const json::Names<ServiceOutcome>& shape_of(json::For<ServiceOutcome>);
const json::Shape<ServiceStatus>& shape_of(json::For<ServiceStatus>);
const json::Shape<OptionOutcome>& shape_of(json::For<OptionOutcome>);
const json::Shape<AdapterServiceStatusReq>& shape_of(json::For<AdapterServiceStatusReq>);
const json::Shape<AdapterServiceStatusReport>& shape_of(json::For<AdapterServiceStatusReport>);
const json::Shape<AdapterServiceReconcileReq>& shape_of(json::For<AdapterServiceReconcileReq>);
const json::Shape<AdapterServiceReconciled>& shape_of(json::For<AdapterServiceReconciled>);

}  // namespace kiv::supervisor
