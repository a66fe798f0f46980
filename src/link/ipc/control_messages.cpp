#include "link/ipc/control_messages.h"

#include "base/json/shape.h"

namespace kiv::ipc {

ErrorEvent ErrorEvent::of(const Error& error) { return {error.text, refusal_of(error)}; }

Refusal ErrorEvent::refusal() const { return kind ? *kind : refusal_in_text(message); }

// Only its kind crosses: the rest of an error means something on its own side alone.
Error ErrorEvent::error() const {
  return {.text = message, .code = static_cast<std::uint16_t>(refusal())};
}

const json::Shape<ErrorEvent>& shape_of(json::For<ErrorEvent>) {
  static const json::Shape<ErrorEvent> shape{
      json::required("message", &ErrorEvent::message),
      json::optional("kind", &ErrorEvent::kind),
  };
  return shape;
}

const json::Shape<BrainRestarted>& shape_of(json::For<BrainRestarted>) {
  static const json::Shape<BrainRestarted> shape{
      json::defaulted("honored", &BrainRestarted::honored),
  };
  return shape;
}

const json::Shape<BrokerImageReply>& shape_of(json::For<BrokerImageReply>) {
  static const json::Shape<BrokerImageReply> shape{
      json::defaulted("version", &BrokerImageReply::version),
      json::nullable("supervisor_pid", &BrokerImageReply::supervisor_pid),
      json::nullable("broker_pid", &BrokerImageReply::broker_pid),
  };
  return shape;
}

const json::Shape<CoordinatorImageReply>& shape_of(json::For<CoordinatorImageReply>) {
  static const json::Shape<CoordinatorImageReply> shape{
      json::nullable("version", &CoordinatorImageReply::version),
  };
  return shape;
}

const json::Shape<CoordinatorImageAnnounce>& shape_of(json::For<CoordinatorImageAnnounce>) {
  static const json::Shape<CoordinatorImageAnnounce> shape{
      json::defaulted("version", &CoordinatorImageAnnounce::version),
      json::defaulted("generation", &CoordinatorImageAnnounce::generation),
  };
  return shape;
}

const json::Shape<CoordinatorImageAnnounceReply>& shape_of(
    json::For<CoordinatorImageAnnounceReply>) {
  static const json::Shape<CoordinatorImageAnnounceReply> shape{
      json::defaulted("accepted", &CoordinatorImageAnnounceReply::accepted),
  };
  return shape;
}

const json::Shape<StallEvictsReply>& shape_of(json::For<StallEvictsReply>) {
  static const json::Shape<StallEvictsReply> shape{
      json::defaulted("count", &StallEvictsReply::count),
      json::defaulted("last_ms", &StallEvictsReply::last_ms),
  };
  return shape;
}

const json::Shape<AdapterApplyReq>& shape_of(json::For<AdapterApplyReq>) {
  static const json::Shape<AdapterApplyReq> shape{
      json::required("adapter", &AdapterApplyReq::adapter),
      json::required("staging_dir", &AdapterApplyReq::staging_dir),
      json::required("install_dir", &AdapterApplyReq::install_dir),
  };
  return shape;
}

}  // namespace kiv::ipc
